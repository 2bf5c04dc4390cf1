#include "platform/sim/sim_opener.hpp"

namespace platform::sim {

Result<void> SimOpener::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  if (failure_) return Error{*failure_};
  opened_.push_back(url);
  return {};
}

Result<void> SimOpener::reveal_item_in_dir(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (failure_) return Error{*failure_};
  revealed_.push_back(path);
  return {};
}

std::vector<std::filesystem::path> SimOpener::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

std::vector<std::string> SimOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void SimOpener::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

}  // namespace platform::sim
