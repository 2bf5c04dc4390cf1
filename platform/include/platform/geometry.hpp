#pragma once
// Rectangles in desktop coordinates (pixels; the virtual desktop's origin at the primary
// monitor's top-left corner, so other monitors may have negative coordinates).
#include <cstdint>

namespace platform {

// Right and bottom are exclusive, as the capture code counts them: width = right - left.
struct DesktopRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  bool operator==(const DesktopRect&) const = default;
};

}  // namespace platform
