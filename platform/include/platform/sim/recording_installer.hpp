#pragma once
// An installer that records what it was asked to run and can be told to fail.
#include <mutex>

#include "platform/installer.hpp"

namespace platform::sim {

class RecordingInstaller final : public Installer {
 public:
  struct Run {
    std::vector<std::uint8_t> installer;
    InstallMode mode;
  };

  std::optional<std::string> run(const std::vector<std::uint8_t>& installer, InstallMode mode) override;

  // Every later run fails with `error` (none: succeeds again).
  void fail_with(std::optional<std::string> error);
  std::vector<Run> runs() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Run> runs_;
  std::optional<std::string> error_;
};

}  // namespace platform::sim
