#pragma once
#include <filesystem>

#include "host/app.hpp"

namespace host::sim {

// Known folders under one root folder (a test's temporary folder). Either can be made to fail.
class SimPaths final : public PathResolver {
 public:
  explicit SimPaths(std::filesystem::path root) : root_(std::move(root)) {}
  Result<std::filesystem::path> download_dir() const override {
    if (fail_downloads) return Error{"unknown path"};
    return root_ / "Downloads";
  }
  Result<std::filesystem::path> local_data_dir() const override {
    if (fail_local_data) return Error{"unknown path"};
    return root_ / "LocalAppData";
  }
  bool fail_downloads = false;
  bool fail_local_data = false;

 private:
  std::filesystem::path root_;
};

}  // namespace host::sim
