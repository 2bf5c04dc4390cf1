#pragma once
// Process trees from procfs: a process and everything it started, at the moment of asking.
#include <sys/types.h>

#include <unordered_set>

namespace platform::linux_forms::pulse {

bool process_exists(pid_t pid);

// `root` and its descendants; empty when `root` does not run.
std::unordered_set<pid_t> process_tree(pid_t root);

}  // namespace platform::linux_forms::pulse
