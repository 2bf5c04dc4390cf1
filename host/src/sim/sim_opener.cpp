#include "host/sim/sim_opener.hpp"

namespace host::sim {

std::function<Result<void>(const std::string&)> SimOpener::seam() {
  return [self = shared_from_this()](const std::string& url) -> Result<void> {
    std::lock_guard lock(self->mutex_);
    if (self->failure_) return Error{*self->failure_};
    self->opened_.push_back(url);
    return {};
  };
}

std::vector<std::string> SimOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void SimOpener::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

}  // namespace host::sim
