#pragma once
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace pelora::e2e {

// The colour window helper (tests/e2e/screen_capture/colour_window.cpp), a process of its own,
// driven through its standard input.
class ColourWindowProcess {
 public:
  ColourWindowProcess(const char* path, const std::string& colour, unsigned width = 400, unsigned height = 300) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    const std::string w = std::to_string(width);
    const std::string h = std::to_string(height);
    std::vector<char*> argv{const_cast<char*>(path), const_cast<char*>(colour.c_str()),
                            const_cast<char*>(w.c_str()), const_cast<char*>(h.c_str()), nullptr};
    if (posix_spawn(&pid_, path, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    const std::string line = read_line(std::chrono::seconds(5));
    window_ = std::strtoull(line.c_str(), nullptr, 10);
  }
  ~ColourWindowProcess() {
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  ColourWindowProcess(const ColourWindowProcess&) = delete;
  ColourWindowProcess& operator=(const ColourWindowProcess&) = delete;

  std::uint64_t window() const { return window_; }
  pid_t pid() const { return pid_; }
  // Sends a command and waits for the helper's "ok".
  bool command(const std::string& text) { return ask(text).rfind("ok", 0) == 0; }
  // Sends a command and gives the helper's answer line ("ok <command> ..." or a failure).
  std::string ask(const std::string& text) {
    const std::string line = text + "\n";
    if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    return read_line(std::chrono::seconds(5));
  }
  void quit() {
    const std::string line = "quit\n";
    (void)!write(input_, line.data(), line.size());
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string read_line(std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{output_, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char c;
      if (read(output_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::uint64_t window_ = 0;
};

}  // namespace pelora::e2e
