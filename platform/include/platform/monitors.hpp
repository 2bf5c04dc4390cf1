#pragma once
// The monitors: their ids, names, bounds, work areas and scale (screen sources, window placement). Not built yet: the issue that needs it
// fills in the operations, the simulated form and the Linux form.

namespace platform {

class Monitors {
 public:
  virtual ~Monitors() = default;
};

}  // namespace platform
