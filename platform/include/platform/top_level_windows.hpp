#pragma once
// Other programs' top-level windows in stacking order, with titles, bounds and owner pids (window
// sources for capture). Not built yet: the issue that needs it
// fills in the operations, the simulated form and the Linux form.

namespace platform {

class TopLevelWindows {
 public:
  virtual ~TopLevelWindows() = default;
};

}  // namespace platform
