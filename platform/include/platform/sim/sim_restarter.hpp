#pragma once
// A restart that only counts, and can be made to fail.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/restarter.hpp"

namespace platform::sim {

class SimRestarter final : public Restarter {
 public:
  Result<void> restart() override;
  int restarts() const { return restarts_.load(); }
  void fail_with(std::optional<std::string> error);

 private:
  std::atomic<int> restarts_{0};
  std::mutex mutex_;
  std::optional<std::string> failure_;
};

}  // namespace platform::sim
