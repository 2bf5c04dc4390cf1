#pragma once
// The pixels of one frame as the screen-capture layer has read them, and their copy into the
// frame's own tightly packed buffer.
#include <cstddef>
#include <cstdint>

namespace pelora::desktop_capture {

// Blue, green, red, alpha bytes; row y starts at pixels + y * stride.
struct FrameSource {
  const std::uint8_t* pixels = nullptr;
  std::size_t length = 0;  // bytes readable from `pixels`
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  // The fourth byte is not alpha (an X11 image of depth 24 leaves it undefined): every delivered
  // pixel gets alpha 0xFF, written in the same pass as the copy or the scaling.
  bool fill_alpha = false;
};

// Whether every row lies inside the readable bytes: rows at least width * 4 apart and
// (height - 1) * stride + width * 4 bytes in all, reckoned without overflow. With packed rows this
// is the length check of width * height * 4 bytes.
bool frame_source_fits(const FrameSource& source);

// Copies the rows into `out` (width * height * 4 bytes) with no padding between them, on the
// worker threads of the current task arena. The source must fit.
void pack_frame_rows(const FrameSource& source, std::uint8_t* out);

}  // namespace pelora::desktop_capture
