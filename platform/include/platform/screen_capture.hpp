#pragma once
// Frames of a monitor or a window: start with a frame callback, capture on demand, temporary or
// permanent failures, our own windows excluded. Not built yet: the issue that needs it
// fills in the operations, the simulated form and the Linux form.

namespace platform {

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
};

}  // namespace platform
