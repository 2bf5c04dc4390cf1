#pragma once
// The desktop's link handler on the simulated desktop: records every URL it is given, and can be
// made to fail.
#include <mutex>
#include <optional>
#include <vector>

#include "platform/opener.hpp"

namespace platform::sim {

class SimOpener final : public Opener {
 public:
  Result<void> open_url(const std::string& url) override;
  Result<void> reveal_item_in_dir(const std::filesystem::path& path) override;
  std::vector<std::string> opened() const;
  std::vector<std::filesystem::path> revealed() const;
  // Every later call fails with `error` (none: succeeds again).
  void fail_with(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::filesystem::path> revealed_;
  std::optional<std::string> failure_;
};

}  // namespace platform::sim
