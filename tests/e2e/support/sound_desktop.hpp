#pragma once
// Sound on the e2e desktop: a private sound server with a null sink that the program records
// from (the program's sound layer finds it through PULSE_SERVER, set before the program starts),
// and a window of another process that plays a known tone from its own process tree, as a
// program with a window and a sound thread does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_sound_server.hpp"

extern char** environ;

namespace pelora::e2e {

using sound_server_test::TestSoundServer;

// PipeWire (the desktop's usual server) or PulseAudio; empty with `why` filled when it did not
// come up.
inline std::unique_ptr<TestSoundServer> start_desktop_sound(
    std::string& why, TestSoundServer::Kind kind = TestSoundServer::Kind::PipeWire) {
  auto server = TestSoundServer::start(kind, why);
  if (server) ::setenv("PULSE_SERVER", server->address().c_str(), 1);
  return server;
}

// A window program of another process (`command`, run with this process's environment and its
// display) whose child plays `frequency` Hz on `server`. The program reads commands on its
// standard input and writes its answers on its standard output, one a line.
class ToneWindow {
 public:
  ToneWindow(const TestSoundServer& server, double frequency, const std::vector<std::string>& command) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    // The shell starts the player, says its pid, and becomes the window program: the player is
    // the window process's own child.
    std::vector<std::string> arguments{"/bin/sh", "-c", R"("$0" "$1" "$2" 2>/dev/null & echo $!; shift 2; exec "$@")",
                                       TestSoundServer::player_path(), server.address(), std::to_string(frequency)};
    arguments.insert(arguments.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    commands_ = in[1];
    answers_ = out[0];
    if (auto player = read_line(std::chrono::seconds(5))) player_ = std::atoi(player->c_str());
  }

  ~ToneWindow() {
    if (player_ > 0) ::kill(player_, SIGKILL);
    if (commands_ >= 0) ::close(commands_);  // the window program ends at the end of its input
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, &status, 0);
    }
    if (answers_ >= 0) ::close(answers_);
  }
  ToneWindow(const ToneWindow&) = delete;
  ToneWindow& operator=(const ToneWindow&) = delete;

  pid_t pid() const { return pid_; }
  pid_t player() const { return player_; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (commands_ >= 0) (void)!::write(commands_, text.data(), text.size());
  }

  // The program's next line of output; none when it said nothing in time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (answers_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd ready{answers_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      const ssize_t got = ::read(answers_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  pid_t pid_ = 0;
  pid_t player_ = 0;
  int commands_ = -1;
  int answers_ = -1;
  std::string pending_;
};

}  // namespace pelora::e2e
