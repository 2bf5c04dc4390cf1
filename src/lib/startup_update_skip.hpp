#pragma once
#include <atomic>

namespace pelora {

// Set once by `continue_without_startup_update`, read by the startup update flow. Never reset:
// every start begins with a fresh, false flag. Shared through std::shared_ptr handles.
struct StartupUpdateSkip {
  std::atomic<bool> value{false};
};

}  // namespace pelora
