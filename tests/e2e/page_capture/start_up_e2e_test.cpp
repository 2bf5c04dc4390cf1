// What the program costs to start against a bare engine window on the same desktop: the time
// from the launch to its first window being viewable, and the memory of the whole process tree
// (the program, the engine's web and network processes) ten seconds after the launch. The two
// are launched in turn, as a user would launch them, each with fresh user folders; the figures
// are printed with their ratio, never asserted: a shared machine makes any time vary.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/web_processes.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto MEMORY_AT = 10s;

double tree_rss_mib(pid_t root) {
  std::uint64_t kib = 0;
  for (pid_t pid : pelora::testing::process_tree(root)) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) kib += std::stoull(line.substr(6));
    }
  }
  return static_cast<double>(kib) / 1024;
}

// Whether a top-level window of one of `pids` is viewable, as the window manager lists them.
class Desktop {
 public:
  Desktop() : display_(XOpenDisplay(nullptr)) {}
  ~Desktop() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  bool shows_a_window_of(const std::set<pid_t>& pids) {
    Atom list = XInternAtom(display_, "_NET_CLIENT_LIST", False);
    Atom wm_pid = XInternAtom(display_, "_NET_WM_PID", False);
    bool shown = false;
    for (Window window : windows(DefaultRootWindow(display_), list, XA_WINDOW)) {
      auto owner = windows(window, wm_pid, XA_CARDINAL);
      XWindowAttributes attributes{};
      if (owner.size() == 1 && pids.count(static_cast<pid_t>(owner[0])) != 0 &&
          XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable) {
        shown = true;
      }
    }
    return shown;
  }

 private:
  // A property of 32-bit items, which Xlib hands over as longs.
  std::vector<unsigned long> windows(Window window, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(display_, window, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && format == 32) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      items.assign(values, values + count);
    }
    if (data != nullptr) XFree(data);
    return items;
  }

  Display* display_;
};

struct Launch {
  std::optional<double> viewable_ms;  // none: no window within the time
  double rss_mib = 0;
};

// Launches `argv` with fresh user folders under `home`, measures it, and ends its whole tree.
Launch launch_and_measure(std::vector<std::string> args, const std::filesystem::path& home) {
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    std::string_view text = *variable;
    bool own = text.starts_with("HOME=") || text.starts_with("XDG_");
    if (!own) variables.emplace_back(text);
  }
  variables.push_back("HOME=" + home.string());
  variables.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  variables.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
  variables.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  variables.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  Desktop desktop;
  Launch launch;
  const auto begin = Clock::now();
  const pid_t pid = pelora::testing::spawn_quietly(std::move(args), envp.data());
  if (pid < 0) return launch;
  if (!desktop.open()) {
    pelora::testing::end_process_tree(pid);
    return launch;
  }
  while (Clock::now() - begin < MEMORY_AT) {
    if (!launch.viewable_ms && desktop.shows_a_window_of(pelora::testing::process_tree(pid))) {
      launch.viewable_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    }
    std::this_thread::sleep_for(launch.viewable_ms ? 100ms : 5ms);
  }
  launch.rss_mib = tree_rss_mib(pid);
  pelora::testing::end_process_tree(pid);
  return launch;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

TEST(StartUp, AgainstABareEngineWindow) {
  int rounds = 2;
  if (const char* count = std::getenv("PELORA_E2E_START_UP_ROUNDS")) rounds = std::max(1, std::atoi(count));
  const auto work = std::filesystem::temp_directory_path() / ("pelora-start-up-" + std::to_string(::getpid()));
  std::vector<double> program_ms, bare_ms, program_mib, bare_mib, time_ratios, memory_ratios;
  for (int round = 0; round < rounds; ++round) {
    auto bare = launch_and_measure({BARE_VIDEO_WINDOW_PATH, "--idle"}, work / "bare");
    auto program = launch_and_measure({PELORA_PROGRAM_PATH}, work / "program");
    ASSERT_TRUE(bare.viewable_ms) << "the bare window showed no window";
    ASSERT_TRUE(program.viewable_ms) << "the program showed no window within " << MEMORY_AT.count() << " s";
    bare_ms.push_back(*bare.viewable_ms);
    program_ms.push_back(*program.viewable_ms);
    bare_mib.push_back(bare.rss_mib);
    program_mib.push_back(program.rss_mib);
    time_ratios.push_back(*program.viewable_ms / *bare.viewable_ms);
    memory_ratios.push_back(program.rss_mib / bare.rss_mib);
  }
  std::filesystem::remove_all(work);
  std::printf("start-up to the first window viewable, median of %d: this program %.0f ms, bare window %.0f ms; "
              "ratio %.2f (target at most 1.10)\n",
              rounds, median(program_ms), median(bare_ms), median(time_ratios));
  std::printf("memory of the process tree %lld s after the launch: this program %.0f MiB, bare window %.0f MiB; "
              "ratio %.2f (target at most 1.10)\n",
              static_cast<long long>(MEMORY_AT.count()), median(program_mib), median(bare_mib), median(memory_ratios));
}

}  // namespace
