#pragma once
// The pixels of one frame as the screen-capture layer has read them, and their copy into the
// frame's own tightly packed buffer.
#include <cstddef>
#include <cstdint>

#include "platform/screen_capture.hpp"

namespace pelora::desktop_capture {

// Blue, green, red and alpha (or an undefined fourth byte, which every delivered pixel gets as
// 0xFF, written in the same pass as the copy or the scaling); row y at pixels + y * stride.
using FrameSource = platform::ScreenPixels;

// Whether every row lies inside the readable bytes: rows at least width * 4 apart and
// (height - 1) * stride + width * 4 bytes in all, reckoned without overflow. With packed rows this
// is the length check of width * height * 4 bytes.
bool frame_source_fits(const FrameSource& source);

// Copies the rows into `out` (width * height * 4 bytes) with no padding between them, on the
// worker threads of the current task arena. The source must fit.
void pack_frame_rows(const FrameSource& source, std::uint8_t* out);

}  // namespace pelora::desktop_capture
