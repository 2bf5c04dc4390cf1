#pragma once
// A private sound server for the real-server tests: PipeWire with its pulse server and
// WirePlumber, or PulseAudio, each with one null sink ("Pelora Test Sink", the default) in a
// runtime directory of its own, so the tests never touch the user's sound and need no sound card.
// Also starts the tone players whose sound the tests record, and measures what they hear.
// Everything started is ended by pid.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sound_server_test {

using namespace std::chrono_literals;

inline constexpr const char* SINK_NAME = "pelora_test_sink";
inline constexpr const char* SINK_DESCRIPTION = "Pelora Test Sink";

// The level of a tone in the left channel, in dB against a full-scale sine (Goertzel, Hann window).
inline double tone_level_db(const std::vector<float>& interleaved, double frequency) {
  const std::size_t n = interleaved.size() / 2;
  if (n == 0) return -300;
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / 48000);
  double previous = 0, before = 0, window_sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1));
    window_sum += window;
    const double current = window * interleaved[2 * i] + coefficient * previous - before;
    before = previous;
    previous = current;
  }
  const double power = previous * previous + before * before - coefficient * previous * before;
  const double amplitude = 2 * std::sqrt(std::max(power, 0.0)) / window_sum;
  return 20 * std::log10(std::max(amplitude, 1e-15));
}

inline bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class TestSoundServer {
 public:
  enum class Kind { PipeWire, PulseAudio };

  // Empty, with `why` filled, when the server did not come up.
  static std::unique_ptr<TestSoundServer> start(Kind kind, std::string& why) {
    std::unique_ptr<TestSoundServer> server(new TestSoundServer(kind));
    why = kind == Kind::PipeWire ? server->start_pipewire() : server->start_pulseaudio();
    if (!why.empty()) return nullptr;
    return server;
  }

  ~TestSoundServer() {
    end_detached();
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) end_process(*it);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The libpulse address of the server.
  std::string address() const { return "unix:" + (root_ / "run" / "pulse" / "native").string(); }

  // The tone player: `tone_player <server address> <frequency Hz>` plays until it is killed.
  static std::string player_path() { return std::string(PELORA_TONE_PLAYER); }

  // A tone player in this process's own tree.
  pid_t play_tone(double frequency) {
    return spawn({player_path(), address(), std::to_string(frequency)}, root_ / "tone.log");
  }

  // A tone player outside this process's tree (its parent is init); 0 when it did not start.
  pid_t play_detached_tone(double frequency) {
    const std::filesystem::path pid_file = root_ / ("detached-" + std::to_string(detached_++) + ".pid");
    const pid_t launcher =
        spawn({player_path(), address(), std::to_string(frequency), "--detach"}, root_ / "tone.log", pid_file);
    int status = 0;
    ::waitpid(launcher, &status, 0);
    forget(launcher);
    pid_t player = 0;
    wait_for(
        [&] {
          std::ifstream in(pid_file);
          return static_cast<bool>(in >> player);
        },
        5s);
    if (player > 0) foreign_.push_back(player);
    return player;
  }

  // A shell in this process's tree that, after `delay`, plays a tone for `duration` through
  // timeout(1): the player is the shell's grandchild.
  pid_t play_tone_later(double frequency, std::chrono::milliseconds delay, std::chrono::milliseconds duration) {
    auto seconds = [](std::chrono::milliseconds d) { return std::to_string(static_cast<double>(d.count()) / 1000.0); };
    const std::string command = "sleep " + seconds(delay) + "; timeout " + seconds(duration) + " '" + player_path() +
                                "' '" + address() + "' " + std::to_string(frequency);
    return spawn({"/bin/sh", "-c", command}, root_ / "tone.log");
  }

  void end_process(pid_t pid) {
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGTERM);
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      const pid_t result = ::waitpid(pid, &status, WNOHANG);
      gone = result == pid || result < 0;
      if (!gone) std::this_thread::sleep_for(5ms);
    }
    if (!gone) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    forget(pid);
  }

  // The process that speaks the pulse protocol (pipewire-pulse or pulseaudio) dies at once.
  void kill_pulse_server() {
    ::kill(pulse_server_, SIGKILL);
    end_process(pulse_server_);
  }
  // ... or stops answering, as a process under a debugger does.
  void freeze_pulse_server() { ::kill(pulse_server_, SIGSTOP); }
  void thaw_pulse_server() { ::kill(pulse_server_, SIGCONT); }

  // Waits until the server plays `count` streams.
  bool wait_for_playing_streams(int count) {
    return wait_for([&] { return playing_streams() == count; }, 10s);
  }

  // How many streams the server plays; -1 when pactl could not say (a listing that failed is
  // no empty listing).
  int playing_streams() const {
    const std::string command = "env -i " + joined_environment() + " pactl --server=" + address() +
                                " list short sink-inputs 2>/dev/null </dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    int lines = 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) ++lines;
    const int status = ::pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? lines : -1;
  }

  // Where the servers write their logs.
  const std::filesystem::path& root() const { return root_; }

 private:
  explicit TestSoundServer(Kind kind) : kind_(kind) {
    char pattern[] = "/tmp/pelora-sound-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const char* sub : {"run", "home", "config/pipewire/pipewire.conf.d"}) {
      std::filesystem::create_directories(root_ / sub);
    }
    ::chmod((root_ / "run").c_str(), 0700);
    environment_ = {"HOME=" + (root_ / "home").string(), "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                    "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "run" / "bus").string(),
                    "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
  }

  std::string start_pipewire() {
    std::ofstream(root_ / "config/pipewire/pipewire.conf.d/null-sink.conf")
        << "context.objects = [\n  { factory = adapter\n    args = {\n"
        << "      factory.name = support.null-audio-sink\n      node.name = \"" << SINK_NAME << "\"\n"
        << "      node.description = \"" << SINK_DESCRIPTION << "\"\n      media.class = Audio/Sink\n"
        << "      audio.position = [ FL FR ]\n      audio.rate = 48000\n    }\n  }\n]\n";
    spawn({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + (root_ / "run" / "bus").string()},
          root_ / "dbus.log");
    if (!wait_for([&] { return std::filesystem::exists(root_ / "run" / "bus"); }, 10s)) return "no session bus";
    spawn({"pipewire"}, root_ / "pipewire.log");
    // WirePlumber started before PipeWire listens fails now and then.
    if (!wait_for([&] { return std::filesystem::exists(root_ / "run" / "pipewire-0"); }, 10s)) return "no pipewire";
    spawn({"wireplumber"}, root_ / "wireplumber.log");
    pulse_server_ = spawn({"pipewire-pulse"}, root_ / "pipewire-pulse.log");
    return wait_for_default_sink();
  }

  std::string start_pulseaudio() {
    const std::filesystem::path script = root_ / "own.pa";
    std::filesystem::create_directories(root_ / "run" / "pulse");
    std::ofstream(script) << "load-module module-null-sink sink_name=" << SINK_NAME
                          << " rate=48000 format=float32le channels=2 sink_properties=device.description=\"Pelora\\ "
                             "Test\\ Sink\"\n"
                          << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                          << (root_ / "run" / "pulse" / "native").string() << "\n"
                          << "set-default-sink " << SINK_NAME << "\n";
    pulse_server_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                           "--disallow-module-loading=no", "-F", script.string()},
                          root_ / "pulseaudio.log");
    std::string why = wait_for_default_sink();
    if (!why.empty()) return why;
    // The null sink renders 2 s ahead until a client asks for low latency, so the first sound
    // arrives about 2 s late. A low-latency recorder (the keeper) fixes that from the moment its
    // first bytes arrive.
    const std::filesystem::path kept = root_ / "keeper.raw";
    spawn({"parec", "--server=" + address(), "--latency-msec=10", "--raw", "--rate=8000", "--channels=1",
           "-d", std::string(SINK_NAME) + ".monitor"},
          root_ / "keeper.log", kept);
    const bool keeping = wait_for(
        [&] {
          std::error_code error;
          return std::filesystem::file_size(kept, error) > 0 && !error;
        },
        10s);
    return keeping ? std::string() : "the keeper never heard the null sink";
  }

  std::string wait_for_default_sink() {
    const bool ready = wait_for(
        [&] {
          const std::string command = "env -i " + joined_environment() + " pactl --server=" + address() +
                                      " get-default-sink 2>/dev/null </dev/null";
          FILE* pipe = ::popen(command.c_str(), "r");
          if (pipe == nullptr) return false;
          char line[256] = {};
          const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
          ::pclose(pipe);
          return got && std::string(line) == std::string(SINK_NAME) + "\n";
        },
        15s);
    return ready ? std::string() : "the null sink never became the default";
  }

  std::string joined_environment() const {
    std::string joined;
    for (const auto& variable : environment_) joined += "'" + variable + "' ";
    return joined;
  }

  pid_t spawn(const std::vector<std::string>& arguments, const std::filesystem::path& log,
              const std::filesystem::path& out = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out_path = out.empty() ? log.string() : out.string();
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = environment_;
    std::vector<char*> envp;
    for (auto& variable : env) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return 0;
    processes_.push_back(pid);
    return pid;
  }

  void forget(pid_t pid) { std::erase(processes_, pid); }

 public:
  // Detached players are not our children; they are ended by pid when the server goes.
  void end_detached() {
    for (pid_t pid : foreign_) ::kill(pid, SIGKILL);
    foreign_.clear();
  }

 private:
  Kind kind_;
  std::filesystem::path root_;
  std::vector<std::string> environment_;
  std::vector<pid_t> processes_;
  std::vector<pid_t> foreign_;
  pid_t pulse_server_ = 0;
  int detached_ = 0;
};

}  // namespace sound_server_test
