#pragma once
// Other programs' top-level windows: the list in stacking order and, for one window, the facts
// that decide whether it can be captured (window sources for capture), and the windows of one
// process (window icons of the activity list).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.hpp"

namespace platform {

// The system's handle of a top-level window (an HWND, an X11 client window id).
using WindowHandle = std::uintptr_t;

// What the system says of one window at one moment. The fields follow the capture filter's
// checks; the Linux form maps each to its X11 counterpart (see x11_top_level_windows.cpp).
struct WindowFacts {
  bool visible = false;            // shown, or minimised (a minimised window counts as visible)
  bool minimized = false;
  bool shell_desktop = false;      // the desktop's own background window
  bool own_root = false;           // a top-level window, not a child of another
  bool tool_window = false;        // palettes, menus, docks: kept out of task lists
  bool cloaked = false;            // present but not shown (on another virtual desktop)
  std::uint32_t display_affinity = 0;
  std::optional<DesktopRect> rect; // with its frame; none when it cannot be read
  std::uint32_t pid = 0;           // the owning process; 0 when unknown
  std::string title;               // UTF-8; invalid sequences already replaced by U+FFFD
};

// The display affinity that hides a window from every capture.
inline constexpr std::uint32_t display_affinity_exclude_from_capture = 0x11;

class TopLevelWindows {
 public:
  virtual ~TopLevelWindows() = default;
  // Every top-level window, topmost first. Any thread.
  virtual std::vector<WindowHandle> list() = 0;
  // The window's facts, or none when the handle names no window (any more). Any thread.
  virtual std::optional<WindowFacts> describe(WindowHandle window) = 0;
  // The top-level windows owned by process `pid`, topmost first. Any thread.
  virtual std::vector<WindowHandle> windows_of_process(std::uint32_t pid) = 0;
};

}  // namespace platform
