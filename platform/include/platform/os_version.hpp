#pragma once
// The operating system's version and build number. Not built yet: the issue that needs it
// fills in the operations, the simulated form and the Linux form.

namespace platform {

class OsVersion {
 public:
  virtual ~OsVersion() = default;
};

}  // namespace platform
