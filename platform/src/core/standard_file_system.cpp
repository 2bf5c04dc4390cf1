#include <fstream>
#include <system_error>

#include "platform/file_system.hpp"

namespace platform {

namespace {
namespace fs = std::filesystem;

Error failure(const char* what, const fs::path& path, const std::error_code& error) {
  return Error{std::string(what) + " " + path.string() + ": " + error.message()};
}

// What the listing says of one item; an item whose kind or time cannot be read is unreadable.
FolderEntry read_entry(fs::path path) {
  FolderEntry entry{std::move(path)};
  std::error_code error;
  auto status = fs::symlink_status(entry.path, error);
  if (!error) {
    entry.is_folder = fs::is_directory(status);
    auto written = fs::last_write_time(entry.path, error);
    if (!error)
      entry.last_write = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::file_clock::to_sys(written));
  }
  entry.readable = !error;
  return entry;
}

class StandardFileSystem final : public FileSystem {
 public:
  Result<void> create_folders(const fs::path& path) override {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) return failure("cannot create", path, error);
    if (!fs::is_directory(path, error)) return Error{"not a folder: " + path.string()};
    return {};
  }

  Result<void> create_new_folder(const fs::path& path) override {
    std::error_code error;
    bool created = fs::create_directory(path, error);
    if (error) return failure("cannot create", path, error);
    if (!created) return Error{"already there: " + path.string()};
    return {};
  }

  Result<std::vector<FolderEntry>> list(const fs::path& folder) override {
    auto paths = list_folder_passes([&]() -> Result<FolderPass> {
      std::error_code error;
      auto it = std::make_shared<fs::directory_iterator>(folder, error);
      if (error) return failure("cannot list", folder, error);
      return FolderPass([it, started = false](std::error_code& step_error) mutable -> std::optional<fs::path> {
        if (started) it->increment(step_error);
        started = true;
        if (step_error || *it == fs::directory_iterator()) return std::nullopt;
        return (*it)->path();
      });
    });
    if (!paths) return paths.error();
    std::vector<FolderEntry> entries;
    entries.reserve(paths->size());
    for (auto& path : *paths) entries.push_back(path ? read_entry(std::move(*path)) : FolderEntry{{}, false});
    return entries;
  }

  Result<void> write_file(const fs::path& path, std::span<const std::uint8_t> bytes) override {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return Error{"cannot create " + path.string()};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return Error{"cannot write " + path.string()};
    return {};
  }

  Result<void> remove_all(const fs::path& path) override {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) return failure("cannot remove", path, error);
    return {};
  }

  bool exists(const fs::path& path) override {
    std::error_code error;
    return fs::exists(fs::status(path, error));
  }

  bool is_file(const fs::path& path) override {
    std::error_code error;
    auto status = fs::status(path, error);
    return fs::exists(status) && !fs::is_directory(status);
  }
};
}  // namespace

std::shared_ptr<FileSystem> standard_file_system() { return std::make_shared<StandardFileSystem>(); }

}  // namespace platform
