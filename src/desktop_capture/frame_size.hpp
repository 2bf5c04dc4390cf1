#pragma once
// The size a captured frame is delivered at: never larger than the target, never larger than the
// frame itself, and always even on both sides with at least 2 pixels, which the page's encoders
// need.
#include <cstdint>

namespace pelora::desktop_capture {

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// 2 below 3, otherwise x with its lowest bit cleared.
std::uint32_t even_frame_side(std::uint32_t x);

// One scale factor for both sides: the smallest of max_width / width, max_height / height and 1;
// each side is then rounded half away from zero and made even. A frame of odd size is therefore
// resampled even when it fits (1001 x 701 becomes 1000 x 700). `width` and `height` are not 0.
FrameSize capture_frame_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                             std::uint32_t max_height);

}  // namespace pelora::desktop_capture
