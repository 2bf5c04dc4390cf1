#pragma once
// The file-system seam: the few file operations that downloads and the share outbox make, so
// that tests can make each of them fail. The standard form works on the real files (it is
// portable: std::filesystem); the simulated one (platform/sim/sim_file_system.hpp) wraps it with
// faults.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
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
  // Every item, in the order the system lists them; an item that cannot be read is there as
  // unreadable and the listing goes on past it.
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

// One pass over a folder from its first entry: each call gives the next entry's path, none at the
// end, or sets `error` when the system could not read the next entry.
using FolderPass = std::function<std::optional<std::filesystem::path>(std::error_code& error)>;

// The paths of a folder's entries in listing order, an unreadable entry (none) for a step that
// failed. The system may give up on a folder at a failed step, so the listing then opens a new
// pass and goes on past the entries it already has; it ends at the end of the folder, or when a
// new pass gets no further than the failure before it. `open_pass` failing the first time is the
// listing's failure.
Result<std::vector<std::optional<std::filesystem::path>>> list_folder_passes(
    const std::function<Result<FolderPass>()>& open_pass);

}  // namespace platform
