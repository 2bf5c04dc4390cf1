#pragma once
// One still copy of part of a monitor or of one window, taken on demand (source previews). The
// live capture streams are screen_capture.hpp's.
#include <cstdint>
#include <optional>

#include "platform/geometry.hpp"
#include "platform/memory_pages.hpp"
#include "platform/monitors.hpp"
#include "platform/top_level_windows.hpp"

namespace platform {

// Pixels as blue, green, red and a fourth byte that means nothing, rows tightly packed. A copy of a
// monitor is megabytes, taken on whatever thread asks for it: its own pages, so that it leaves the
// process with it rather than staying in that thread's arena of the C library's allocator.
struct SnapshotPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  MappedBytes bgrx;
};

class ScreenSnapshot {
 public:
  virtual ~ScreenSnapshot() = default;
  // The `area` of the desktop (a monitor's rectangle), or none when it cannot be copied. Any
  // thread.
  virtual std::optional<SnapshotPixels> copy_desktop(DesktopRect area) = 0;
  // The top-left `width` × `height` pixels of the window with its frame, as the window itself
  // shows them even where other windows cover it; none when it cannot be copied (gone,
  // minimised where the system keeps no pixels of it). Any thread.
  virtual std::optional<SnapshotPixels> copy_window(WindowHandle window, std::uint32_t width,
                                                    std::uint32_t height) = 0;
};

}  // namespace platform
