#pragma once
// The monitors of the desktop, in the system's enumeration order (screen sources for capture).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/geometry.hpp"

namespace platform {

// Names a monitor while it stays attached; a monitor that goes and comes back may get another.
using MonitorHandle = std::uintptr_t;

struct MonitorInfo {
  MonitorHandle handle = 0;
  DesktopRect rect;        // the whole monitor, not its work area
  bool primary = false;    // exactly one monitor of a non-empty list is primary
  std::string name;        // the system's name for it, for logs
};

class Monitors {
 public:
  virtual ~Monitors() = default;
  // Every monitor whose facts could be read; the rest are left out. Any thread.
  virtual std::vector<MonitorInfo> list() = 0;
};

}  // namespace platform
