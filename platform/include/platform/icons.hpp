#pragma once
// Icons of programs and files as images (activity list). Not built yet: the issue that needs it
// fills in the operations, the simulated form and the Linux form.

namespace platform {

class Icons {
 public:
  virtual ~Icons() = default;
};

}  // namespace platform
