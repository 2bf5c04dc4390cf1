#pragma once
// Scheme registrations on the simulated desktop: recorded, and able to fail.
#include <mutex>
#include <optional>
#include <vector>

#include "platform/url_schemes.hpp"

namespace platform::sim {

class SimUrlSchemes final : public UrlSchemes {
 public:
  Result<void> register_handler(const SchemeHandler& handler) override {
    std::lock_guard lock(mutex_);
    if (failure_) return Error{*failure_};
    registered_.push_back(handler);
    return {};
  }
  std::vector<SchemeHandler> registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }
  void fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SchemeHandler> registered_;
  std::optional<std::string> failure_;
};

}  // namespace platform::sim
