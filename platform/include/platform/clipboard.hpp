#pragma once
// The clipboard: reading and writing text, writing images. Not built yet: the issue that needs it
// fills in the operations, the simulated form and the Linux form.

namespace platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
};

}  // namespace platform
