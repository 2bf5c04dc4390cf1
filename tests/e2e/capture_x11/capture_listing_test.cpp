// The capture listing, re-check and previews on a real X server: monitors, windows of other
// processes with their real owners, our own windows left out, covered and minimised windows.
// GoogleTest before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <turbojpeg.h>
#include <sodium.h>

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "desktop_capture/capture_errors.hpp"
#include "desktop_capture/source_enumeration.hpp"
#include "desktop_capture/source_preview.hpp"
#include "desktop_capture/source_validation.hpp"
#include "platform/linux/linux_forms.hpp"
#include "platform/process_id.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "support/web_processes.hpp"
#include "test_windows.hpp"

namespace {

using namespace pelora::desktop_capture;
using capture_test::TestWindow;
using capture_test::eventually;

CaptureSystem x11_system() {
  CaptureSystem system;
  system.monitors = platform::linux_forms::x11_monitors();
  system.windows = platform::linux_forms::x11_top_level_windows();
  system.os_version = std::make_shared<platform::sim::SimOsVersion>(platform::os_build::native_capture);
  system.snapshot = platform::linux_forms::x11_screen_snapshot();
  system.own_process_id = platform::current_process_id();
  return system;
}

const ListedSource* find_window(const std::vector<ListedSource>& sources, std::uintptr_t handle) {
  for (const auto& source : sources)
    if (source.source_kind == SourceKind::Window && source.handle == handle) return &source;
  return nullptr;
}

// The preview's centre pixel as 0xRRGGBB.
std::uint32_t centre_colour(const DesktopCapturePreview& preview) {
  std::vector<unsigned char> jpeg(preview.data_base64.size());
  std::size_t length = 0;
  EXPECT_EQ(sodium_base642bin(jpeg.data(), jpeg.size(), preview.data_base64.data(), preview.data_base64.size(), nullptr,
                              &length, nullptr, sodium_base64_VARIANT_ORIGINAL), 0);
  tjhandle decoder = tjInitDecompress();
  std::vector<unsigned char> rgb(std::size_t{preview.width} * preview.height * 3);
  EXPECT_EQ(tjDecompress2(decoder, jpeg.data(), length, rgb.data(), static_cast<int>(preview.width), 0,
                          static_cast<int>(preview.height), TJPF_RGB, 0), 0);
  tjDestroy(decoder);
  std::size_t at = (std::size_t{preview.height / 2} * preview.width + preview.width / 2) * 3;
  return (std::uint32_t{rgb[at]} << 16) | (std::uint32_t{rgb[at + 1]} << 8) | rgb[at + 2];
}

bool near_colour(std::uint32_t a, std::uint32_t b) {
  for (int shift : {0, 8, 16}) {
    int ca = static_cast<int>((a >> shift) & 0xFF), cb = static_cast<int>((b >> shift) & 0xFF);
    if (std::abs(ca - cb) > 6) return false;
  }
  return true;
}

TEST(CaptureListingOnX11, ListsTwoMonitorsWithThePrimaryFirst) {
  ASSERT_TRUE(capture_test::run("xrandr --setmonitor B 1920/508x1080/286+1920+0 none"));
  ASSERT_TRUE(capture_test::run("xrandr --setmonitor '*A' 1920/508x1080/286+0+0 screen"));
  auto system = x11_system();
  std::vector<ListedSource> sources;
  ASSERT_TRUE(eventually([&] {
    sources = enumerate_capture_sources(system);
    return sources.size() >= 2 && sources[1].source_kind == SourceKind::Monitor;
  }));
  EXPECT_EQ(sources[0].primary, true);
  EXPECT_EQ(sources[1].primary, false);
  // Numbered in the server's order, the primary first in the list whatever its number.
  EXPECT_TRUE(sources[0].title == "Экран 1" || sources[0].title == "Экран 2");
  auto preview = capture_source_preview(system, sources[0].identity());
  ASSERT_TRUE(preview) << preview.message();
  EXPECT_EQ(preview->width, 480u);
  EXPECT_EQ(preview->height, 270u);
  ASSERT_TRUE(capture_test::run("xrandr --delmonitor A && xrandr --delmonitor B"));
}

TEST(CaptureListingOnX11, ListsOtherProgramsWindowsButNeverOurOwn) {
  auto system = x11_system();
  TestWindow probe({"--title", "Probe window", "--color", "cc3322", "--size", "300x200", "--at", "200,200"});
  // A window of this very process, through a connection of its own.
  Display* own = XOpenDisplay(nullptr);
  ASSERT_NE(own, nullptr);
  Window mine = XCreateSimpleWindow(own, DefaultRootWindow(own), 10, 10, 200, 100, 0, 0, 0xffffff);
  XStoreName(own, mine, "Our own window");
  XMapWindow(own, mine);
  XFlush(own);

  const ListedSource* listed = nullptr;
  std::vector<ListedSource> sources;
  ASSERT_TRUE(eventually([&] {
    sources = enumerate_capture_sources(system);
    listed = find_window(sources, probe.window());
    return listed != nullptr && find_window(sources, mine) == nullptr &&
           system.windows->describe(mine).has_value() && system.windows->describe(mine)->visible;
  }));
  EXPECT_EQ(listed->title, "Probe window");
  EXPECT_EQ(listed->process_id, probe.pid());
  EXPECT_EQ(std::string(listed->kind), "window");
  EXPECT_FALSE(listed->primary);
  for (const auto& source : sources) EXPECT_NE(source.title, "Our own window");
  XDestroyWindow(own, mine);
  XCloseDisplay(own);
}

TEST(CaptureListingOnX11, PreviewsACoveredWindowInItsOwnColour) {
  auto system = x11_system();
  TestWindow covered({"--title", "Covered", "--color", "cc3322", "--size", "300x200", "--at", "300,300"});
  const ListedSource* listed = nullptr;
  std::vector<ListedSource> sources;
  ASSERT_TRUE(eventually([&] {
    sources = enumerate_capture_sources(system);
    listed = find_window(sources, covered.window());
    return listed != nullptr;
  }));
  SourceIdentity identity = listed->identity();
  auto first = capture_source_preview(system, identity);
  ASSERT_TRUE(first) << first.message();
  EXPECT_TRUE(near_colour(centre_colour(*first), 0xcc3322)) << std::hex << centre_colour(*first);

  TestWindow cover({"--title", "Cover", "--color", "2244ee", "--size", "500x400", "--at", "250,250"});
  ASSERT_TRUE(eventually([&] { return find_window(enumerate_capture_sources(system), cover.window()) != nullptr; }));
  std::optional<DesktopCapturePreview> shot;
  ASSERT_TRUE(eventually([&] {
    // The screen shows the cover where the window is ...
    auto screen = system.snapshot->copy_desktop(platform::DesktopRect{440, 390, 460, 410});
    if (!screen) return false;
    const auto* pixel = screen->bgrx.data();
    return pixel[0] > 0xc0 && pixel[2] < 0x40;
  }));
  // ... and the preview the window itself.
  auto under = capture_source_preview(system, identity);
  ASSERT_TRUE(under) << under.message();
  EXPECT_TRUE(near_colour(centre_colour(*under), 0xcc3322)) << std::hex << centre_colour(*under);
}

TEST(CaptureListingOnX11, AVanishedWindowIsUnavailableAndAMinimisedOneHasNoPreview) {
  auto system = x11_system();
  TestWindow leaving({"--title", "Leaving", "--size", "200x150"});
  TestWindow minimised({"--title", "Minimised", "--iconic"});
  std::vector<ListedSource> sources;
  ASSERT_TRUE(eventually([&] {
    sources = enumerate_capture_sources(system);
    return find_window(sources, leaving.window()) && find_window(sources, minimised.window());
  }));
  auto gone = find_window(sources, leaving.window())->identity();
  auto iconic = find_window(sources, minimised.window())->identity();
  EXPECT_TRUE(validate_capture_source(system, gone).ok());
  leaving.end();
  ASSERT_TRUE(eventually([&] { return !validate_capture_source(system, gone).ok(); }));
  EXPECT_EQ(validate_capture_source(system, gone).message(), errors::source_unavailable);
  EXPECT_EQ(capture_source_preview(system, gone).message(), errors::source_unavailable);

  EXPECT_TRUE(validate_capture_source(system, iconic).ok());
  EXPECT_EQ(capture_source_preview(system, iconic).message(), errors::preview_unavailable);
}

// The picker previews every source each time it opens, on the blocking pool's threads. A copy of a
// monitor is megabytes; were it the C library's, each of those threads would keep one in its arena
// after the preview is done, and the program would grow with every share.
TEST(CaptureListingOnX11, PreviewsOnManyThreadsGiveTheirCopiesBack) {
  auto system = x11_system();
  TestWindow window({"--title", "Previewed", "--color", "33aa55", "--size", "1200x900"});
  std::vector<SourceIdentity> identities;
  ASSERT_TRUE(eventually([&] {
    identities.clear();
    for (const auto& source : enumerate_capture_sources(system))
      if (source.source_kind == SourceKind::Monitor || source.handle == window.window())
        identities.push_back(source.identity());
    return identities.size() >= 2;
  }));
  auto resident_mib = [] { return pelora::testing::holdings(::getpid()).resident_mib; };
  auto preview_all = [&] {
    for (const auto& identity : identities) ASSERT_TRUE(capture_source_preview(system, identity));
  };
  // The libraries' own first-use memory (the connection, the encoder) is not what is looked for.
  preview_all();
  const double before = resident_mib();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i) pool.emplace_back(preview_all);
    for (auto& thread : pool) thread.join();
  }
  // One copy of the monitor alone is 16 MiB here.
  EXPECT_LT(resident_mib() - before, 6.0) << "MiB kept after the previews";
}

}  // namespace
