#pragma once
// Processes the tests start and watch, read from /proc: a process's whole tree, its CPU time, and
// the WebKit web processes this process started (the sandbox makes them further descendants than
// children).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace pelora::testing {

// Each process's parent and name, as /proc has them now.
struct ProcessTable {
  std::map<pid_t, pid_t> parent_of;
  std::map<pid_t, std::string> name_of;
};

inline ProcessTable process_table() {
  ProcessTable table;
  auto& [parent_of, name_of] = table;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    name_of[pid] = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    parent_of[pid] = parent;
  }
  return table;
}

// `root` and every process below it.
inline std::set<pid_t> process_tree(pid_t root, const ProcessTable& table = process_table()) {
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : table.parent_of) {
      if (tree.count(parent) != 0 && tree.insert(pid).second) grew = true;
    }
  }
  return tree;
}

// The CPU time (user and system) in ms that a /proc stat file (a process's or a thread's)
// reports; none when it cannot be read, as for a process that is gone.
inline std::optional<double> stat_cpu_ms(const std::string& path) {
  std::ifstream stat(path);
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index == 14 || index == 15) ticks += static_cast<double>(std::stoull(field));
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What the processes have spent so far, every thread counted; one that is gone counts nothing.
inline double cpu_ms(const std::set<pid_t>& pids) {
  double spent = 0;
  for (pid_t pid : pids) spent += stat_cpu_ms("/proc/" + std::to_string(pid) + "/stat").value_or(0);
  return spent;
}

inline std::vector<pid_t> own_web_processes() {
  auto table = process_table();
  std::vector<pid_t> found;
  for (pid_t pid : process_tree(::getpid(), table)) {
    auto name = table.name_of.find(pid);
    if (name != table.name_of.end() && name->second.starts_with("WebKitWebProces")) found.push_back(pid);
  }
  return found;
}

// What a process holds now: its threads, its open descriptors and its resident memory. All zero
// for a process that is gone.
struct Holdings {
  int threads = 0;
  int descriptors = 0;
  double resident_mib = 0;
};

inline int entries(const std::filesystem::path& folder) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++count;
  return error ? 0 : count;
}

inline Holdings holdings(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  Holdings held{entries(proc / "task"), entries(proc / "fd"), 0};
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) held.resident_mib = std::atof(line.c_str() + 6) / 1024.0;
  }
  return held;
}

// Whether the process maps a file whose name holds `name` (memfd names included).
inline bool maps(pid_t pid, const std::string& name) {
  std::ifstream mappings("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(mappings, line);) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// Starts `args` with `envp`, its output thrown away; -1 when it cannot start.
inline pid_t spawn_quietly(std::vector<std::string> args, char** envp = environ) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Ends a child and everything it started: asked to end, then killed after 5 s, and waited for
// until none of its tree is left, so that the next launch starts on a quiet machine.
inline void end_process_tree(pid_t root) {
  using namespace std::chrono_literals;
  auto tree = process_tree(root);
  ::kill(root, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100 && ::waitpid(root, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  for (pid_t member : tree) ::kill(member, SIGKILL);
  ::waitpid(root, &status, 0);
  // The engine's helpers end with the process that started them.
  for (int i = 0; i < 100; ++i) {
    bool alive = false;
    for (pid_t member : tree) alive = alive || ::kill(member, 0) == 0;
    if (!alive) break;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace pelora::testing
