#pragma once
// The start-at-log-in entry of an application name: enable, disable, is-enabled. Not built yet: the issue that needs it
// fills in the operations, the simulated form and the Linux form.

namespace platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
};

}  // namespace platform
