#include "platform/sim/sim_restarter.hpp"

namespace platform::sim {

Result<void> SimRestarter::restart() {
  std::lock_guard lock(mutex_);
  if (failure_) return Error{*failure_};
  ++restarts_;
  return {};
}

void SimRestarter::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

}  // namespace platform::sim
