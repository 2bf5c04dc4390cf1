#pragma once
// The real files with faults a test sets: an operation fails for one path, for every path under
// a folder, or everywhere. Reads of the listing can be made to report an item as unreadable.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/file_system.hpp"

namespace platform::sim {

class SimFileSystem final : public FileSystem {
 public:
  enum class Operation { CreateFolders, CreateNewFolder, List, WriteFile, RemoveAll };

  // `where` is the path, a folder whose contents fail, or empty for everywhere.
  void fail(Operation operation, std::filesystem::path where = {});
  void heal();
  // The listing reports this item as one it could not read.
  void unreadable_in_listing(std::filesystem::path item);
  // The listing's step to this item fails, in this many passes over the folder one after the
  // other (then it succeeds), as a system that cannot read the next entry does.
  void fail_listing_step(std::filesystem::path item, std::size_t passes = 1);
  // How often each operation has run, failed ones included.
  std::size_t calls(Operation operation) const;

  Result<void> create_folders(const std::filesystem::path& path) override;
  Result<void> create_new_folder(const std::filesystem::path& path) override;
  Result<std::vector<FolderEntry>> list(const std::filesystem::path& folder) override;
  Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) override;
  Result<void> remove_all(const std::filesystem::path& path) override;
  bool exists(const std::filesystem::path& path) override;
  bool is_file(const std::filesystem::path& path) override;

 private:
  std::optional<Error> fault(Operation operation, const std::filesystem::path& path);

  std::shared_ptr<FileSystem> real_ = standard_file_system();
  mutable std::mutex mutex_;
  std::set<std::pair<Operation, std::filesystem::path>> faults_;
  std::set<std::filesystem::path> unreadable_;
  std::map<std::filesystem::path, std::size_t> failing_steps_;
  std::size_t calls_[5] = {};
};

}  // namespace platform::sim
