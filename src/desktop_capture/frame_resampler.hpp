#pragma once
// Scales a captured frame with a separable triangle ("tent") filter, vertical pass first. When
// shrinking along an axis the filter's support widens by the ratio of the sizes, so every source
// pixel contributes; the four channels are filtered alike and independently.
//
// A hot path at up to 60 frames per second: the weights are computed once per pair of sizes and
// kept while the sizes stay, the arithmetic is 16-bit fixed point in loops the compiler
// vectorises, rows run in parallel on the current task arena, and each worker thread keeps its
// row buffers. Results differ from the same filter in floating point by at most 1 per channel.
#include <memory>

#include "desktop_capture/frame_size.hpp"
#include "desktop_capture/frame_source.hpp"

namespace pelora::desktop_capture {

class FrameResampler {
 public:
  FrameResampler();
  ~FrameResampler();
  FrameResampler(const FrameResampler&) = delete;
  FrameResampler& operator=(const FrameResampler&) = delete;

  // Writes the scaled image, to.width * to.height * 4 bytes in packed rows, to `out`. The source
  // must fit (frame_source_fits) and differ in size from `to`; both sizes are at least 1 x 1.
  // Calls must not overlap.
  void resample(const FrameSource& source, FrameSize to, std::uint8_t* out);

 private:
  struct Plan;
  std::unique_ptr<Plan> plan_;
};

}  // namespace pelora::desktop_capture
