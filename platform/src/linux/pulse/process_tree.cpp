#include "process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::linux_forms::pulse {

namespace {

// The parent from /proc/<pid>/stat. The name in parentheses may hold anything, spaces and ')'
// included, so the fields are counted from its last ')'.
pid_t parent_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buffer[1024];
  const ssize_t length = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (length <= 0) return -1;
  buffer[length] = '\0';
  const char* end_of_name = std::strrchr(buffer, ')');
  if (end_of_name == nullptr) return -1;
  // ") S 1234 ..." : the state, then the parent.
  const char* cursor = end_of_name + 1;
  while (*cursor == ' ') ++cursor;
  if (*cursor == '\0') return -1;
  ++cursor;
  char* after = nullptr;
  const long parent = std::strtol(cursor, &after, 10);
  if (after == cursor) return -1;
  return static_cast<pid_t>(parent);
}

}  // namespace

bool process_exists(pid_t pid) {
  if (pid <= 0) return false;
  return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

std::unordered_set<pid_t> process_tree(pid_t root) {
  std::unordered_set<pid_t> tree;
  if (!process_exists(root)) return tree;
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
      const pid_t parent = parent_of(static_cast<pid_t>(pid));
      if (parent > 0) children[parent].push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
  }
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    if (!tree.insert(pid).second) continue;
    if (auto found = children.find(pid); found != children.end()) {
      pending.insert(pending.end(), found->second.begin(), found->second.end());
    }
  }
  return tree;
}

}  // namespace platform::linux_forms::pulse
