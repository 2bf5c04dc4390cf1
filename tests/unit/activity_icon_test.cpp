// Process icons on the simulated system: the identity check, window icons before file icons, the
// failure texts, and the scaling and encoding of icon_to_png.
#include <gtest/gtest.h>

#include <sodium.h>

#include <random>

#include "lib/activity_icon.hpp"
#include "desktop_capture/capture_system.hpp"
#include "lib/app_icon.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/sim_icons.hpp"
#include "platform/sim/sim_processes.hpp"

namespace {

using platform::IconFailure;
using platform::IconPixels;
namespace errors = pelora::activity_icon_errors;

// Repeats one RGBA value width * height times. Widening to size_t before the multiplication keeps
// the count from wrapping at 32 bits.
IconPixels solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  IconPixels icon{width, height, {}};
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) icon.rgba.insert(icon.rgba.end(), rgba.begin(), rgba.end());
  return icon;
}

// A fixed seed makes mt19937 yield the same sequence, so two calls with equal arguments give equal
// pixels; the hash test relies on that. Alpha is random too, since every byte is drawn.
IconPixels noise(std::uint32_t width, std::uint32_t height, unsigned seed) {
  std::mt19937 random(seed);
  IconPixels icon{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (auto& byte : icon.rgba) byte = static_cast<std::uint8_t>(random());
  return icon;
}

// Reads the PNG back into pixels. ASSERT needs a void function, so a failed decode is recorded
// with EXPECT and an empty image is returned.
host::Image decoded(const pelora::ActivityProcessIcon& icon) {
  auto image = pelora::decode_png_rgba(icon.png.data(), icon.png.size());
  EXPECT_TRUE(image.ok());
  return image.ok() ? *image : host::Image{};
}

TEST(IconToPng, ScalesToFit128) {
  // The longer side becomes 128 and the other follows the ratio, rounded but at least 1. For 48x32
  // the height is 32 * 128 / 48 = 85.3, so 85; for 1000x3 it is 0.38, raised to 1. Small icons are
  // enlarged by the same rule.
  const struct {
    std::uint32_t width, height, scaled_width, scaled_height;
  } cases[] = {{256, 256, 128, 128}, {32, 32, 128, 128}, {1, 1, 128, 128}, {48, 32, 128, 85},
               {32, 48, 85, 128},    {16, 1, 128, 8},    {1000, 3, 128, 1}, {0, 0, 128, 128}};
  for (const auto& c : cases) {
    // The buffer is made for at least one pixel before the real sides are put back, so the 0x0
    // case carries the four bytes that a 1x1 reading needs.
    auto pixels = solid(std::max(c.width, 1u), std::max(c.height, 1u), {10, 200, 30, 255});
    pixels.width = c.width;  // a zero side reads as one
    pixels.height = c.height;
    auto icon = pelora::icon_to_png(pixels);
    ASSERT_TRUE(icon.ok()) << c.width << "x" << c.height << ": " << icon.message();
    EXPECT_EQ(icon->width, c.scaled_width) << c.width << "x" << c.height;
    EXPECT_EQ(icon->height, c.scaled_height) << c.width << "x" << c.height;
    // The size is checked again in the PNG itself, because the width and height fields could be
    // right while the encoded image is not.
    auto image = decoded(*icon);
    EXPECT_EQ(image.width, c.scaled_width);
    EXPECT_EQ(image.height, c.scaled_height);
    // A flat colour stays flat through the filter, whatever the ratio.
    for (std::size_t i = 0; i < image.rgba.size(); i += 4)
      ASSERT_EQ((std::array<std::uint8_t, 4>{image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]}),
                (std::array<std::uint8_t, 4>{10, 200, 30, 255}))
          << c.width << "x" << c.height << " at " << i / 4;
  }
}

TEST(IconToPng, ExactSizeKeepsItsPixelsAndAlphaAsItIs) {
  // Noise at exactly 128x128 shows up any resampling, and its random low alphas would lose colour
  // if the pixels were premultiplied on the way.
  auto original = noise(128, 128, 7);
  auto icon = pelora::icon_to_png(original);
  ASSERT_TRUE(icon.ok());
  EXPECT_EQ(decoded(*icon).rgba, original.rgba);

  auto transparent = pelora::icon_to_png(solid(32, 32, {255, 0, 0, 0}));
  ASSERT_TRUE(transparent.ok());
  auto image = decoded(*transparent);
  EXPECT_EQ(image.width, 128u);
  // Starting at 3 and stepping by 4 visits the alpha bytes alone. Enlarging from 32 to 128 must
  // not make a fully transparent icon visible; the colour beneath is left unchecked.
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) ASSERT_EQ(image.rgba[i], 0);
}

TEST(IconToPng, AnswerCarriesHashAndBase64OfThePng) {
  auto first = pelora::icon_to_png(noise(48, 48, 3));
  auto second = pelora::icon_to_png(noise(48, 48, 3));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->content_hash, second->content_hash);
  EXPECT_LE(first->png.size(), pelora::ACTIVITY_ICON_MAX_PNG_BYTES);

  // The expected hash is computed here from the PNG bytes, not from the pixels or the base64 text.
  // The 32-byte digest gives 64 hex digits, and the buffer has one more place for the terminating
  // zero.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, first->png.data(), first->png.size());
  char hex[sizeof digest * 2 + 1];
  EXPECT_EQ(first->content_hash, sodium_bin2hex(hex, sizeof hex, digest, sizeof digest));
  // The output buffer is exactly as long as the PNG, so base64 text that holds more bytes makes
  // the decoder fail instead of passing with a tail.
  std::vector<unsigned char> back(first->png.size());
  std::size_t length = 0;
  ASSERT_EQ(sodium_base642bin(back.data(), back.size(), first->png_base64.data(), first->png_base64.size(), nullptr,
                              &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  back.resize(length);
  EXPECT_EQ(back, first->png);
  EXPECT_EQ(pelora::to_json(*first).dump().substr(0, 14), R"({"pngBase64":")");
  auto keys = pelora::to_json(*first);
  std::vector<std::string> order;
  for (auto it = keys.begin(); it != keys.end(); ++it) order.push_back(it.key());
  // Key order is part of the answer: a JSON object sorted by name would put contentHash first.
  EXPECT_EQ(order, (std::vector<std::string>{"pngBase64", "contentHash", "width", "height"}));

  auto different = pelora::icon_to_png(noise(48, 48, 4));
  EXPECT_NE(different->content_hash, first->content_hash);
}

TEST(IconToPng, ShortPixelBuffersAreRefused) {
  // The first icon needs 2 * 2 * 4 = 16 bytes and has 15. The other two catch a size computed in
  // 32 bits: 65536 * 65536 * 4 wraps to 0, and the product for 0xffffffff wraps to 4, just the
  // length of its buffer.
  for (auto icon : {IconPixels{2, 2, std::vector<std::uint8_t>(15)}, IconPixels{65536, 65536, std::vector<std::uint8_t>(64)},
                    IconPixels{0xffffffffu, 0xffffffffu, std::vector<std::uint8_t>(4)}}) {
    auto png = pelora::icon_to_png(icon);
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.message(), errors::invalid_pixels);
  }
}

// A process table with one ordinary process (42), one without a path (43) and one started before
// 1970 (44). Tests add window and file icons as they need them, and extract() joins the parts.
struct ProcessIcon : ::testing::Test {
  platform::sim::SimProcesses processes;
  platform::sim::SimIcons icons;
  std::map<std::uint32_t, std::vector<std::uintptr_t>> windows;
  // The extra 700 ms show that the identity check compares whole seconds cut off, not rounded:
  // 1'700'000'000.7 must match 1'700'000'000.
  const std::chrono::system_clock::time_point started = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(700);

  void SetUp() override {
    processes.set({{42, "app", "/opt/app/bin/app", started}, {43, "hidden", std::nullopt, started},
                   {44, "old", "/old", std::chrono::system_clock::time_point(-std::chrono::seconds(1))}});
  }

  // The argument at is the start second the caller was shown for this pid. Looking up windows with
  // [] gives an empty list for a pid that has none set.
  platform::Result<pelora::ActivityProcessIcon> extract(std::uint32_t pid, std::uint64_t at = 1'700'000'000) {
    return pelora::extract_process_icon(processes, &icons, [this](std::uint32_t p) { return windows[p]; }, pid, at);
  }
};

TEST_F(ProcessIcon, TheProcessMustStillBeTheOneListed) {
  icons.set_file_icon("/opt/app/bin/app", solid(32, 32, {1, 2, 3, 255}));
  EXPECT_TRUE(extract(42).ok());
  // A pid can be reused, so the start second is the other half of the identity. One second off in
  // either direction is refused.
  EXPECT_EQ(extract(42, 1'700'000'001).message(), errors::identity_changed);
  EXPECT_EQ(extract(42, 1'699'999'999).message(), errors::identity_changed);
  EXPECT_EQ(extract(7).message(), errors::process_unavailable);   // gone
  // Zero is what the activity list reports for such a start, yet it does not count as a match
  // here.
  EXPECT_EQ(extract(44, 0).message(), errors::process_unavailable);  // started before 1970
}

TEST_F(ProcessIcon, AWindowIconComesFirstThenTheFileIcon) {
  windows[42] = {100, 101};
  icons.set_window_icon(101, solid(16, 16, {0, 0, 255, 255}));
  icons.set_file_icon("/opt/app/bin/app", solid(32, 32, {255, 0, 0, 255}));
  auto icon = extract(42);
  ASSERT_TRUE(icon.ok());
  EXPECT_EQ(decoded(*icon).rgba[2], 255);  // blue: the window's
  // Window 100 has no icon set, so the search went on to 101.
  EXPECT_EQ(icons.window_icon_requests(), (std::vector<std::uintptr_t>{100, 101}));
  EXPECT_TRUE(icons.file_icon_requests().empty());

  // The first window with an icon ends the search; if that icon is unusable, the file icon is used.
  icons.set_window_icon(100, IconPixels{64, 64, {}});
  // 64x64 pixels need 16384 bytes and window 100 now offers none. Window 101 still has its blue
  // icon, but the result goes straight to the red file icon.
  icon = extract(42);
  ASSERT_TRUE(icon.ok());
  EXPECT_EQ(decoded(*icon).rgba[0], 255);  // red: the file's
}

TEST_F(ProcessIcon, FailuresOfTheFileIcon) {
  EXPECT_EQ(extract(43).message(), errors::path_unavailable);  // no path, no window
  // The path is known but no icon was set for it, which reads the same as an explicit unavailable.
  EXPECT_EQ(extract(42).message(), errors::file_icon_unavailable);
  const std::pair<IconFailure, const char*> cases[] = {{IconFailure::unavailable, errors::file_icon_unavailable},
                                                       {IconFailure::unreadable, errors::cannot_be_read},
                                                       {IconFailure::no_pixels, errors::pixels_unavailable}};
  for (const auto& [failure, text] : cases) {
    icons.set_file_icon("/opt/app/bin/app", failure);
    EXPECT_EQ(extract(42).message(), text);
  }
  // One byte short of 4 * 4 * 4 = 64. Unlike a bad window icon, a bad file icon has nothing to
  // fall back on, so its pixel error is the answer.
  icons.set_file_icon("/opt/app/bin/app", IconPixels{4, 4, std::vector<std::uint8_t>(63)});
  EXPECT_EQ(extract(42).message(), errors::invalid_pixels);
  // Pid and start second are right, so the missing icon source decides the answer, and the empty
  // window function does no harm.
  EXPECT_EQ(pelora::extract_process_icon(processes, nullptr, {}, 42, 1'700'000'000).message(), errors::file_icon_unavailable);
}

// The windows asked for an icon are the process's shown ones (a minimised window is shown), in
// the desktop's order; hidden windows and other processes' windows are not asked.
TEST(ProcessWindows, OnlyTheProcesssVisibleWindowsInTheDesktopsOrder) {
  auto windows = std::make_shared<platform::sim::SimTopLevelWindows>();
  auto window = [](platform::WindowHandle handle, std::uint32_t pid, bool visible, bool minimized = false) {
    platform::sim::SimWindow w{handle, {}};
    w.facts.pid = pid;
    w.facts.visible = visible;
    w.facts.minimized = minimized;
    return w;
  };
  // Window 5 is hidden and 6 belongs to another process; 7 and 8 remain, 8 being minimised but
  // still visible.
  windows->set({window(5, 42, false), window(6, 7, true), window(7, 42, true), window(8, 42, true, true)});
  auto visible = pelora::visible_windows_of(windows);
  ASSERT_TRUE(visible);
  EXPECT_EQ(visible(42), (std::vector<std::uintptr_t>{7, 8}));
  EXPECT_TRUE(visible(9).empty());
  // Without a window system the result is an empty function, which callers can test before use.
  EXPECT_FALSE(pelora::visible_windows_of(nullptr));
}

// The capture listing's process facts are the activity list's, from the same processes form.
TEST(ProcessFacts, TheCaptureListingReadsTheSameProcesses) {
  platform::sim::SimServices sim{"/tmp/unused"};
  // The byte 0xff is not valid UTF-8, so the path must come out with U+FFFD (EF BF BD) in its
  // place. The 900 ms are dropped from the start time, not rounded up.
  sim.processes->set({{42, "app", std::filesystem::path("/opt/\xff/app"), std::chrono::system_clock::time_point(
                                                                             std::chrono::milliseconds(1'700'000'000'900))},
                      {43, "hidden", std::nullopt, std::nullopt}});
  auto system = pelora::desktop_capture::capture_system(sim.services());
  EXPECT_EQ(system.process_image_path(42), "/opt/\xef\xbf\xbd/app");
  EXPECT_EQ(system.process_start_unix_seconds(42), 1'700'000'000u);
  // An unknown path or start stays empty here, while the activity list turns an unknown start into
  // 0.
  EXPECT_EQ(system.process_image_path(43), std::nullopt);
  EXPECT_EQ(system.process_start_unix_seconds(43), std::nullopt);
  EXPECT_EQ(system.process_image_path(44), std::nullopt);

  // With no process service at all, the two functions must still be callable and answer with
  // nothing.
  platform::Services none;
  auto without = pelora::desktop_capture::capture_system(none);
  EXPECT_EQ(without.process_image_path(42), std::nullopt);
  EXPECT_EQ(without.process_start_unix_seconds(42), std::nullopt);
}

}  // namespace
