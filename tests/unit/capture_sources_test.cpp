// Source enumeration and re-validation on the simulated desktop: every filter step, the texts, the
// order, the cap, and what a re-check finds after the desktop changed.
#include <gtest/gtest.h>

#include <map>

#include "desktop_capture/capture_errors.hpp"
#include "desktop_capture/source_enumeration.hpp"
#include "desktop_capture/source_validation.hpp"
#include "platform/sim/sim_desktop.hpp"

namespace {

using namespace pelora::desktop_capture;
using platform::sim::SimWindow;

constexpr std::uint32_t own_pid = 4242;

platform::WindowFacts normal(std::string title, std::uint32_t pid) {
  platform::WindowFacts facts;
  facts.visible = true;
  facts.own_root = true;
  facts.rect = platform::DesktopRect{0, 0, 640, 480};
  facts.pid = pid;
  facts.title = std::move(title);
  return facts;
}

struct SimDesktop : ::testing::Test {
  std::shared_ptr<platform::sim::SimMonitors> monitors = std::make_shared<platform::sim::SimMonitors>();
  std::shared_ptr<platform::sim::SimTopLevelWindows> windows = std::make_shared<platform::sim::SimTopLevelWindows>();
  std::shared_ptr<platform::sim::SimOsVersion> version = std::make_shared<platform::sim::SimOsVersion>(20348);
  std::map<std::uint32_t, std::string> paths;
  std::map<std::uint32_t, std::uint64_t> starts;

  CaptureSystem system() {
    CaptureSystem system;
    system.monitors = monitors;
    system.windows = windows;
    system.os_version = version;
    system.process_image_path = [this](std::uint32_t pid) -> std::optional<std::string> {
      auto found = paths.find(pid);
      if (found == paths.end()) return std::nullopt;
      return found->second;
    };
    system.process_start_unix_seconds = [this](std::uint32_t pid) -> std::optional<std::uint64_t> {
      auto found = starts.find(pid);
      if (found == starts.end()) return std::nullopt;
      return found->second;
    };
    system.own_process_id = own_pid;
    return system;
  }

  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& source : enumerate_capture_sources(system())) out.push_back(source.title);
    return out;
  }
};

TEST(CleanWindowText, RemovesControlsKeepsTheLimitAndTrims) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::optional<std::string> cleaned;
  } cases[] = {
      {"  Hello\tWorld \n", 160, "HelloWorld"},
      {"\x01\x02 \x7f\xc2\x85 ", 160, std::nullopt},  // controls (U+0085 among them) and a space
      {"\u3000 Wide \u00a0", 160, "Wide"},              // Unicode white space at both ends
      {"abcdef", 3, "abc"},
      {"\x01\x02" "abcdef", 3, "abc"},  // controls do not count toward the limit
      {"ab   cdef", 5, "ab"},           // trimmed after the cut: shorter than the limit
      {"Экран", 2, "Эк"},               // characters, not bytes
      {"", 80, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(clean_window_text(c.text, c.limit), c.cleaned);
  }
}

TEST(ApplicationName, IsTheFileNameWithoutItsLastExtension) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
  } cases[] = {
      {"/usr/bin/app.exe", "app"},      {"C:\\Tools\\my.tool.exe", "my.tool"}, {"/opt/x/.hidden", ".hidden"},
      {"/opt/..", ".."},                {"/usr/bin/plain", "plain"},           {"/usr/bin/", std::nullopt},
      {"/usr/bin/ .exe", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(application_name_from_path(c.path), c.name) << c.path;
}

TEST(WindowTextPrefix, StopsAtTheReadLimitInUtf16Units) {
  EXPECT_EQ(window_text_prefix(std::string(2000, 'a')).size(), 1024u);
  // A supplementary character that does not fit whole leaves its unpaired half, as U+FFFD.
  std::string title = std::string(1023, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(window_text_prefix(title), std::string(1023, 'a') + "\xEF\xBF\xBD");
}

TEST_F(SimDesktop, ListsMonitorsAndTheWindowsThatPassEveryCheck) {
  monitors->set({{11, {0, 0, 1920, 1080}, false, "A"}, {12, {-1280, 0, 0, 1024}, true, "B"}});
  auto rejected = [](std::function<void(platform::WindowFacts&)> change) {
    auto facts = normal("rejected", 900);
    change(facts);
    return facts;
  };
  windows->set({
      {1, normal("zeta", 500)},
      {2, rejected([](auto& f) { f.visible = false; })},
      {3, rejected([](auto& f) { f.shell_desktop = true; })},
      {4, rejected([](auto& f) { f.own_root = false; })},
      {5, rejected([](auto& f) { f.title.clear(); })},
      {6, rejected([](auto& f) { f.tool_window = true; })},
      {7, rejected([](auto& f) { f.cloaked = true; })},
      {8, rejected([](auto& f) { f.display_affinity = 0x11; })},
      {9, rejected([](auto& f) { f.rect.reset(); })},
      {10, rejected([](auto& f) { f.rect = platform::DesktopRect{10, 10, 10, 20}; })},
      {11, rejected([](auto& f) { f.pid = 0; })},
      {12, rejected([](auto& f) { f.pid = own_pid; })},
      {13, rejected([](auto& f) { f.title = "\x01 \x02\t "; })},
      {14, normal("Alpha", 501)},
      {15, [] { auto f = normal("shown black", 502); f.display_affinity = 1; return f; }()},
      {16, [] { auto f = normal("minimised", 503); f.minimized = true; return f; }()},
  });
  paths[500] = "/usr/lib/zeta/zeta.bin";
  starts[500] = 1700000000;

  auto sources = enumerate_capture_sources(system());
  std::vector<std::string> listed;
  for (auto& s : sources) listed.push_back(s.title);
  // The primary monitor first whatever its number; windows by lower-cased title.
  EXPECT_EQ(listed, (std::vector<std::string>{"Экран 2", "Экран 1", "Alpha", "minimised", "shown black", "zeta"}));
  EXPECT_EQ(sources[0].handle, 12u);
  EXPECT_EQ(sources[0].primary, true);
  EXPECT_EQ(sources[1].primary, false);
  EXPECT_FALSE(sources[0].application_name);
  const auto& zeta = sources[5];
  EXPECT_EQ(zeta.application_name, "zeta");
  EXPECT_EQ(zeta.process_id, 500u);
  EXPECT_EQ(zeta.process_started_at, 1700000000u);
  EXPECT_FALSE(zeta.primary);
  EXPECT_EQ(std::string(zeta.kind), "window");
  // A process that cannot be read gives a window without application name and start time.
  EXPECT_FALSE(sources[2].application_name);
  EXPECT_FALSE(sources[2].process_started_at);
}

TEST_F(SimDesktop, OrdersTitlesAsLowerCasedTextAndKeepsTiesInEnumerationOrder) {
  std::vector<platform::MonitorInfo> many;
  for (std::uintptr_t i = 1; i <= 10; ++i) many.push_back({i, {0, 0, 10, 10}, i == 3, ""});
  monitors->set(many);
  windows->set({{1, normal("ΣΑΣ", 7)}, {2, normal("σας", 8)}, {3, normal("b", 9)}, {4, normal("B", 10)}, {5, normal("a", 11)}});
  auto sources = enumerate_capture_sources(system());
  std::vector<std::string> listed;
  for (auto& s : sources) listed.push_back(s.title);
  EXPECT_EQ(listed, (std::vector<std::string>{"Экран 3", "Экран 1", "Экран 10", "Экран 2", "Экран 4", "Экран 5",
                                              "Экран 6", "Экран 7", "Экран 8", "Экран 9", "a", "b", "B", "ΣΑΣ", "σας"}));
}

TEST_F(SimDesktop, KeepsTheFirst256Sources) {
  monitors->set({{1, {0, 0, 10, 10}, true, ""}, {2, {10, 0, 20, 10}, false, ""}});
  std::vector<SimWindow> many;
  for (std::uintptr_t i = 0; i < 300; ++i) {
    char title[16];
    std::snprintf(title, sizeof title, "w%03zu", static_cast<std::size_t>(i));
    many.push_back({100 + i, normal(title, 1000 + static_cast<std::uint32_t>(i))});
  }
  windows->set(many);
  auto listed = titles();
  ASSERT_EQ(listed.size(), 256u);
  EXPECT_EQ(listed[1], "Экран 2");
  EXPECT_EQ(listed[2], "w000");
  EXPECT_EQ(listed.back(), "w253");
}

TEST_F(SimDesktop, AudioFollowsTheBuild) {
  monitors->set({{1, {0, 0, 10, 10}, true, ""}});
  windows->set({{1, normal("w", 7)}});
  for (auto [build, audio] : {std::pair{20347u, false}, std::pair{20348u, true}}) {
    version->set(build);
    for (auto& source : enumerate_capture_sources(system())) EXPECT_EQ(source.audio_supported, audio) << build;
  }
}

TEST_F(SimDesktop, ReValidationFindsWhatChangedSinceTheListing) {
  monitors->set({{21, {0, 0, 10, 10}, true, ""}, {22, {10, 0, 20, 10}, false, ""}});
  windows->set({{1, normal("w", 7)}});
  starts[7] = 100;
  auto sources = enumerate_capture_sources(system());
  ASSERT_EQ(sources.size(), 3u);
  SourceIdentity window = sources[2].identity();
  SourceIdentity second_monitor = sources[1].identity();
  auto check = [&](SourceIdentity identity) {
    auto valid = validate_capture_source(system(), identity);
    return valid ? std::string("ok") : valid.message();
  };
  EXPECT_EQ(check(window), "ok");
  EXPECT_EQ(check(second_monitor), "ok");

  starts[7] = 101;  // restarted under the same pid
  EXPECT_EQ(check(window), errors::source_identity_changed);
  starts.erase(7);  // unreadable now, readable at listing
  EXPECT_EQ(check(window), errors::source_identity_changed);
  starts[7] = 100;
  windows->update(1, [](auto& f) { f.pid = 8; });
  EXPECT_EQ(check(window), errors::source_identity_changed);
  windows->update(1, [](auto& f) { f.pid = 7; f.cloaked = true; });
  EXPECT_EQ(check(window), errors::source_unavailable);
  windows->update(1, [](auto& f) { f.cloaked = false; });
  EXPECT_EQ(check(window), "ok");
  windows->remove(1);
  EXPECT_EQ(check(window), errors::source_unavailable);
  EXPECT_EQ(check(SourceIdentity{std::nullopt, 7, 0, SourceKind::Window}), errors::source_unavailable);

  // A monitor passes while attached, primary or not.
  monitors->set({{22, {0, 0, 10, 10}, true, ""}});
  EXPECT_EQ(check(second_monitor), "ok");
  EXPECT_EQ(check(sources[0].identity()), errors::source_unavailable);
  EXPECT_EQ(check(SourceIdentity{}), errors::source_unavailable);
}

TEST(AudioTarget, FollowsTheSourceKind) {
  auto system = audio_target_for_source(SourceIdentity{std::nullopt, std::nullopt, 5, SourceKind::Monitor});
  ASSERT_TRUE(system);
  EXPECT_EQ(system->kind, pelora::desktop_audio::AudioTarget::Kind::System);
  auto process = audio_target_for_source(SourceIdentity{std::nullopt, 77, 5, SourceKind::Window});
  ASSERT_TRUE(process);
  EXPECT_EQ(process->kind, pelora::desktop_audio::AudioTarget::Kind::Process);
  EXPECT_EQ(process->pid, 77u);
  EXPECT_EQ(audio_target_for_source(SourceIdentity{std::nullopt, std::nullopt, 5, SourceKind::Window}).message(),
            errors::audio_process_unavailable);
}

}  // namespace
