/*
 * Spawns a helper process that opens an X11 window, reads the window's id from the helper's
 * standard output, and kills the helper when the owning object goes. The constructor blocks until
 * a full line has arrived, so a constructed object already has both ids to look up in a capture
 * listing. Effects on the X server show up with a delay, so tests poll for them with `eventually`.
 */
#pragma once
// Windows of other processes for the capture tests: each `TestWindow` runs one x11_test_window
// process and ends it when it goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace capture_test {

class TestWindow {
 public:
  explicit TestWindow(std::vector<std::string> args) {
    const char* helper = std::getenv("PELORA_X11_TEST_WINDOW");
    if (helper == nullptr) throw std::runtime_error("PELORA_X11_TEST_WINDOW is not set");
    args.insert(args.begin(), helper);
    // These pointers refer into `args`, which must not change until the spawn; the list has to end
    // with a null pointer.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    int failed = posix_spawn(&pid_, helper, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With our write end still open, a helper that died early would never give end of file here.
    close(out[1]);
    if (failed != 0) throw std::runtime_error("cannot start " + std::string(helper));
    // The helper prints its window id once it has mapped the window.
    std::string line;
    pollfd ready{out[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (poll(&ready, 1, 100) <= 0) continue;
      char buffer[64];
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (line.find('\n') == std::string::npos) throw std::runtime_error("the test window did not start");
    // Base 16 takes an optional 0x and stops at the newline: "0x1e00007" gives 31457287.
    window_ = std::strtoull(line.c_str(), nullptr, 16);
  }
  ~TestWindow() { end(); }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  // Resetting `pid_` makes a second call, such as the destructor's after a test ended the window
  // early, do nothing.
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  std::uintptr_t window() const { return window_; }

 private:
  pid_t pid_ = -1;
  std::uintptr_t window_ = 0;
};

// Waits up to `limit` for `condition`, checking every 20 ms.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check, for a condition that came true during the final sleep.
  return condition();
}

// Runs a shell command and tells whether it succeeded.
inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace capture_test
