// The X11 forms of the monitor and window lists and the X error trap, against a real X server
// with a window manager and windows of other processes.
// GoogleTest before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_forms.hpp"
#include "test_windows.hpp"
#include "x11/x11_connection.hpp"

namespace {

using capture_test::TestWindow;
using capture_test::eventually;

bool listed(platform::TopLevelWindows& windows, std::uintptr_t window) {
  auto all = windows.list();
  return std::find(all.begin(), all.end(), window) != all.end();
}

TEST(X11ErrorTrap, TurnsErrorsOfVanishedWindowsIntoValues) {
  auto connection = platform::x11::Connection::shared();
  ASSERT_TRUE(connection) << connection.message();
  auto& x = *connection.value();
  platform::x11::ErrorTrap trap(x);
  XWindowAttributes attributes;
  // An id of no window: the server answers BadWindow, and the process lives on.
  XGetWindowAttributes(x.display(), 0x7ffff0, &attributes);
  auto error = trap.check();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error_code, BadWindow);
  EXPECT_FALSE(trap.check().has_value());
}

TEST(X11ErrorTrap, KeepsErrorsOfOneThreadFromAnother) {
  auto connection = platform::x11::Connection::shared();
  ASSERT_TRUE(connection);
  auto& x = *connection.value();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        platform::x11::ErrorTrap trap(x);
        XWindowAttributes attributes;
        bool fails = (i + t) % 2 == 0;
        XGetWindowAttributes(x.display(), fails ? 0x7ffff0 : x.root(), &attributes);
        if (trap.check().has_value() != fails) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Listings, previews and the activity icons share one connection from several threads, some
// asking for atoms inside a trap (which holds the display) and some outside one.
TEST(X11Connection, AtomsComeInsideAndOutsideTrapsFromManyThreadsAtOnce) {
  auto connection = platform::x11::Connection::shared();
  ASSERT_TRUE(connection);
  auto& x = *connection.value();
  std::atomic<int> done{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  constexpr int kThreads = 6;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each name new to the cache, so that every call goes to the server.
        const std::string name = "PELORA_TEST_ATOM_" + std::to_string(t) + "_" + std::to_string(i);
        Atom atom = None;
        if (t % 2 == 0) {
          platform::x11::ErrorTrap trap(x);
          atom = x.atom(name);
        } else {
          atom = x.atom(name);
        }
        if (atom == None || x.atom(name) != atom) ++wrong;
      }
      ++done;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done.load() < kThreads) {
    // The threads can never be joined: end here rather than at the suite's time limit.
    std::fprintf(stderr, "the threads asking for atoms are stuck: the connection deadlocked\n");
    std::_Exit(1);
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(X11Monitors, ListsTheServersMonitorsWithThePrimaryMarked) {
  auto monitors = platform::linux_forms::x11_monitors();
  ASSERT_TRUE(capture_test::run("xrandr --setmonitor '*A' 1920/508x1080/286+0+0 screen"));
  ASSERT_TRUE(capture_test::run("xrandr --setmonitor B 1920/508x1080/286+1920+0 none"));
  ASSERT_TRUE(eventually([&] { return monitors->list().size() == 2; }));
  auto list = monitors->list();
  auto a = std::find_if(list.begin(), list.end(), [](auto& m) { return m.name == "A"; });
  auto b = std::find_if(list.begin(), list.end(), [](auto& m) { return m.name == "B"; });
  ASSERT_NE(a, list.end());
  ASSERT_NE(b, list.end());
  EXPECT_TRUE(a->primary);
  EXPECT_FALSE(b->primary);
  EXPECT_EQ(a->rect, (platform::DesktopRect{0, 0, 1920, 1080}));
  EXPECT_EQ(b->rect, (platform::DesktopRect{1920, 0, 3840, 1080}));
  EXPECT_NE(a->handle, b->handle);

  // Without monitors of their own the server has one for the screen, and it counts as primary.
  ASSERT_TRUE(capture_test::run("xrandr --delmonitor A && xrandr --delmonitor B"));
  ASSERT_TRUE(eventually([&] {
    auto now = monitors->list();
    return now.size() == 1 && now.front().primary;
  }));
}

TEST(X11TopLevelWindows, DescribesAWindowOfAnotherProcess) {
  auto windows = platform::linux_forms::x11_top_level_windows();
  // The window claims a pid that is not its own: the server's word wins.
  TestWindow probe({"--title", "Capture probe \xE2\x98\x80", "--size", "320x200", "--claim-pid", "1"});
  ASSERT_TRUE(eventually([&] { return listed(*windows, probe.window()); }));
  std::optional<platform::WindowFacts> facts;
  ASSERT_TRUE(eventually([&] {
    facts = windows->describe(probe.window());
    // The window manager names a new window among its clients a moment after it maps it.
    return facts && facts->visible && facts->rect && facts->own_root;
  }));
  EXPECT_EQ(facts->title, "Capture probe \xE2\x98\x80");
  EXPECT_EQ(facts->pid, probe.pid());
  EXPECT_TRUE(facts->own_root);
  EXPECT_FALSE(facts->tool_window);
  EXPECT_FALSE(facts->shell_desktop);
  EXPECT_FALSE(facts->cloaked);
  EXPECT_FALSE(facts->minimized);
  // The rectangle holds the frame the manager drew around the client.
  EXPECT_GE(facts->rect->right - facts->rect->left, 320);
  EXPECT_GE(facts->rect->bottom - facts->rect->top, 200);

  auto owned = windows->windows_of_process(probe.pid());
  EXPECT_NE(std::find(owned.begin(), owned.end(), probe.window()), owned.end());

  probe.end();
  EXPECT_TRUE(eventually([&] { return !windows->describe(probe.window()).has_value(); }));
  EXPECT_TRUE(eventually([&] { return !listed(*windows, probe.window()); }));
}

TEST(X11TopLevelWindows, ReadsTheFactsTheCaptureFilterChecks) {
  auto windows = platform::linux_forms::x11_top_level_windows();
  TestWindow utility({"--title", "Palette", "--type", "UTILITY"});
  TestWindow skip({"--title", "Skip", "--skip-taskbar"});
  TestWindow iconic({"--title", "Minimised", "--iconic"});
  TestWindow desktop({"--title", "Desktop", "--type", "DESKTOP"});
  // Invalid UTF-8 in the title: a stray continuation byte and a cut-off sequence.
  TestWindow garbled({"--raw-title", "41804280e282"});
  for (auto* window : {&utility, &skip, &iconic, &desktop, &garbled})
    ASSERT_TRUE(eventually([&] { return listed(*windows, window->window()); }));

  auto facts_of = [&](const TestWindow& window) {
    std::optional<platform::WindowFacts> facts;
    EXPECT_TRUE(eventually([&] {
      facts = windows->describe(window.window());
      return facts && facts->visible;
    }));
    return facts.value_or(platform::WindowFacts{});
  };
  EXPECT_TRUE(facts_of(utility).tool_window);
  EXPECT_TRUE(facts_of(skip).tool_window);
  EXPECT_TRUE(facts_of(desktop).shell_desktop);
  auto minimised = facts_of(iconic);
  EXPECT_TRUE(minimised.minimized);
  EXPECT_TRUE(minimised.rect.has_value());
  // One replacement per fault: a stray byte, and a sequence cut short as a whole.
  EXPECT_EQ(facts_of(garbled).title, "A\xEF\xBF\xBD" "B\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(X11TopLevelWindows, AnswersNoneForIdsOfNoWindow) {
  auto windows = platform::linux_forms::x11_top_level_windows();
  EXPECT_FALSE(windows->describe(0).has_value());
  EXPECT_FALSE(windows->describe(0x7ffff0).has_value());
  EXPECT_TRUE(windows->windows_of_process(0).empty());
}

}  // namespace
