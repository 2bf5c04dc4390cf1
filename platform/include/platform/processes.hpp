#pragma once
// The running processes: ids, parents, names, start times and image paths (activity list, sound
// capture by process tree). Not built yet: the issue that needs it
// fills in the operations, the simulated form and the Linux form.

namespace platform {

class Processes {
 public:
  virtual ~Processes() = default;
};

}  // namespace platform
