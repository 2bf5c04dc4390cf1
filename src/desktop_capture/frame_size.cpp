/*
 * Shrinks a frame's size by one common factor to fit a maximum, then makes each side even.
 */
#include "desktop_capture/frame_size.hpp"

#include <algorithm>
#include <cmath>

namespace pelora::desktop_capture {

std::uint32_t even_frame_side(std::uint32_t x) { return x < 3 ? 2 : x & ~std::uint32_t{1}; }

FrameSize capture_frame_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                             std::uint32_t max_height) {
  const double scale = std::min({static_cast<double>(max_width) / width, static_cast<double>(max_height) / height, 1.0});
  auto side = [scale](std::uint32_t length) {
    // Rounding comes before evening: 1366 x 768 within 1280 x 720 scales to 1280 x 719.6, so the
    // height becomes 720, where truncation would give 718.
    return even_frame_side(static_cast<std::uint32_t>(std::round(length * scale)));
  };
  return {side(width), side(height)};
}

}  // namespace pelora::desktop_capture
