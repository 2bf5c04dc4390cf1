#pragma once
// The WebKit web processes this process started. The sandbox makes them further descendants than
// children, so the whole process tree is read from /proc.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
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
inline std::set<pid_t> process_tree(pid_t root) {
  auto table = process_table();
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
  auto [parent_of, name_of] = process_table();
  std::vector<pid_t> found;
  for (const auto& [pid, name] : name_of) {
    if (!name.starts_with("WebKitWebProces")) continue;
    for (pid_t up = parent_of[pid]; up > 1; up = parent_of.count(up) ? parent_of[up] : 0) {
      if (up != ::getpid()) continue;
      found.push_back(pid);
      break;
    }
  }
  return found;
}

}  // namespace pelora::testing
