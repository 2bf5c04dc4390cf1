#pragma once
// The file-system seam: the few file operations that downloads and the share outbox make, so
// that tests can make each of them fail. The standard form works on the real files (it is
// portable: std::filesystem); the simulated one (platform/sim/sim_file_system.hpp) wraps it with
// faults.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// One item of a folder's listing.
struct FolderEntry {
  std::filesystem::path path;
  // False when the listing could not read what the item is; the rest then says nothing.
  bool readable = true;
  // A folder itself: a link to a folder is not one.
  bool is_folder = false;
  std::chrono::system_clock::time_point last_write{};
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The folder and every missing parent; a folder that is there already is fine.
  virtual Result<void> create_folders(const std::filesystem::path& path) = 0;
  // Exactly one new folder: a missing parent, or anything already at `path`, is a failure.
  virtual Result<void> create_new_folder(const std::filesystem::path& path) = 0;
  virtual Result<std::vector<FolderEntry>> list(const std::filesystem::path& folder) = 0;
  // Created, or truncated when it exists; the bytes go out as they are, without a copy.
  virtual Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) = 0;
  // The item and everything in it (a link itself, never what it points to).
  virtual Result<void> remove_all(const std::filesystem::path& path) = 0;
  // Something is at `path` whose metadata can be read, links followed.
  virtual bool exists(const std::filesystem::path& path) = 0;
  // As `exists`, and it is not a folder.
  virtual bool is_file(const std::filesystem::path& path) = 0;
};

// The real files through std::filesystem.
std::shared_ptr<FileSystem> standard_file_system();

}  // namespace platform
