#pragma once
// Starts this program again in place of the running process.
#include "platform/result.hpp"

namespace platform {

class Restarter {
 public:
  virtual ~Restarter() = default;
  // The real forms replace the process with a fresh start of the same program and arguments and
  // come back only with the reason it failed; a fake returns success.
  virtual Result<void> restart() = 0;
};

}  // namespace platform
