#include "platform/sim/recording_installer.hpp"

namespace platform::sim {

std::optional<std::string> RecordingInstaller::run(const std::vector<std::uint8_t>& installer, InstallMode mode) {
  std::lock_guard lock(mutex_);
  runs_.push_back(Run{installer, mode});
  return error_;
}

void RecordingInstaller::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::vector<RecordingInstaller::Run> RecordingInstaller::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

}  // namespace platform::sim
