#pragma once
// The desktop's link handler on the simulated desktop: records every URL it is given, and can be
// made to fail.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/result.hpp"

namespace host::sim {

class SimOpener : public std::enable_shared_from_this<SimOpener> {
 public:
  // For Environment::open_url.
  std::function<Result<void>(const std::string&)> seam();
  std::vector<std::string> opened() const;
  void fail_with(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> failure_;
};

}  // namespace host::sim
