#pragma once
// The WebKit web processes this process started. The sandbox makes them further descendants than
// children, so the whole process tree is read from /proc.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace pelora::testing {

inline std::vector<pid_t> own_web_processes() {
  std::map<pid_t, pid_t> parent_of;
  std::map<pid_t, std::string> name_of;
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
