#pragma once
// The system's share sheet for a file the page hands over. Not built yet: the issue that needs it
// fills in the operations, the simulated form and the Linux form.

namespace platform {

class ShareSheet {
 public:
  virtual ~ShareSheet() = default;
};

}  // namespace platform
