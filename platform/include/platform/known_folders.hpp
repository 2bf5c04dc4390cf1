#pragma once
// The user's folders that the system names: where downloads go and where programs keep their
// local data.
#include <filesystem>

#include "platform/result.hpp"

namespace platform {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  virtual Result<std::filesystem::path> download_dir() const = 0;
  virtual Result<std::filesystem::path> local_data_dir() const = 0;
};

}  // namespace platform
