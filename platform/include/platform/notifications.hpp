#pragma once
// Desktop notifications: permission state and showing one with a title, body and icon. Not built yet: the issue that needs it
// fills in the operations, the simulated form and the Linux form.

namespace platform {

class Notifications {
 public:
  virtual ~Notifications() = default;
};

}  // namespace platform
