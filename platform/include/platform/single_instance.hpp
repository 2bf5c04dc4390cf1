#pragma once
// The single-instance channel: claim the instance for this user, or hand a second launch's
// arguments and working folder to the running one. Not built yet: the issue that needs it
// fills in the operations, the simulated form and the Linux form.

namespace platform {

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
};

}  // namespace platform
