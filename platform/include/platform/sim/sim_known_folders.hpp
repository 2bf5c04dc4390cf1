#pragma once
// Known folders under one root folder (a test's temporary folder). Either can be made to fail.
#include <atomic>

#include "platform/known_folders.hpp"

namespace platform::sim {

class SimKnownFolders final : public KnownFolders {
 public:
  explicit SimKnownFolders(std::filesystem::path root) : root_(std::move(root)) {}
  Result<std::filesystem::path> download_dir() const override {
    if (fail_downloads) return Error{"unknown path"};
    return root_ / "Downloads";
  }
  Result<std::filesystem::path> local_data_dir() const override {
    if (fail_local_data) return Error{"unknown path"};
    return root_ / "LocalAppData";
  }
  std::atomic<bool> fail_downloads = false;
  std::atomic<bool> fail_local_data = false;

 private:
  std::filesystem::path root_;
};

}  // namespace platform::sim
