#include "platform/sim/sim_file_system.hpp"

namespace platform::sim {

namespace {
bool within(const std::filesystem::path& path, const std::filesystem::path& where) {
  if (where.empty()) return true;
  auto p = path.begin();
  for (auto w = where.begin(); w != where.end(); ++w, ++p)
    if (p == path.end() || *p != *w) return false;
  return true;
}

const char* name_of(SimFileSystem::Operation operation) {
  switch (operation) {
    case SimFileSystem::Operation::CreateFolders: return "create folders";
    case SimFileSystem::Operation::CreateNewFolder: return "create folder";
    case SimFileSystem::Operation::List: return "list";
    case SimFileSystem::Operation::WriteFile: return "write";
    case SimFileSystem::Operation::RemoveAll: return "remove";
  }
  return "operate on";
}
}  // namespace

void SimFileSystem::fail(Operation operation, std::filesystem::path where) {
  std::lock_guard lock(mutex_);
  faults_.emplace(operation, std::move(where));
}

void SimFileSystem::heal() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  unreadable_.clear();
  failing_steps_.clear();
}

void SimFileSystem::fail_listing_step(std::filesystem::path item, std::size_t passes) {
  std::lock_guard lock(mutex_);
  failing_steps_[std::move(item)] = passes;
}

void SimFileSystem::unreadable_in_listing(std::filesystem::path item) {
  std::lock_guard lock(mutex_);
  unreadable_.insert(std::move(item));
}

std::size_t SimFileSystem::calls(Operation operation) const {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<int>(operation)];
}

std::optional<Error> SimFileSystem::fault(Operation operation, const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  ++calls_[static_cast<int>(operation)];
  for (const auto& [failing, where] : faults_)
    if (failing == operation && within(path, where))
      return Error{std::string("simulated failure to ") + name_of(operation) + " " + path.string()};
  return std::nullopt;
}

Result<void> SimFileSystem::create_folders(const std::filesystem::path& path) {
  if (auto error = fault(Operation::CreateFolders, path)) return *error;
  return real_->create_folders(path);
}

Result<void> SimFileSystem::create_new_folder(const std::filesystem::path& path) {
  if (auto error = fault(Operation::CreateNewFolder, path)) return *error;
  return real_->create_new_folder(path);
}

Result<std::vector<FolderEntry>> SimFileSystem::list(const std::filesystem::path& folder) {
  if (auto error = fault(Operation::List, folder)) return *error;
  auto real = real_->list(folder);
  if (!real) return real;
  // The real listing played pass by pass, its steps failing where the test says.
  std::map<std::filesystem::path, FolderEntry> by_path;
  for (const auto& entry : *real) by_path.emplace(entry.path, entry);
  auto paths = list_folder_passes([&]() -> Result<FolderPass> {
    return FolderPass([this, &real, at = std::size_t{0}](std::error_code& error) mutable -> std::optional<std::filesystem::path> {
      if (at == real->size()) return std::nullopt;
      const auto& path = (*real)[at].path;
      std::lock_guard lock(mutex_);
      if (auto failing = failing_steps_.find(path); failing != failing_steps_.end() && failing->second > 0) {
        --failing->second;
        error = std::make_error_code(std::errc::io_error);
        return std::nullopt;
      }
      ++at;
      return path;
    });
  });
  if (!paths) return paths.error();
  std::vector<FolderEntry> entries;
  std::lock_guard lock(mutex_);
  for (const auto& path : *paths) {
    if (!path || unreadable_.count(*path)) entries.push_back(FolderEntry{path.value_or(std::filesystem::path()), false});
    else entries.push_back(by_path.at(*path));
  }
  return entries;
}

Result<void> SimFileSystem::write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  if (auto error = fault(Operation::WriteFile, path)) return *error;
  return real_->write_file(path, bytes);
}

Result<void> SimFileSystem::remove_all(const std::filesystem::path& path) {
  if (auto error = fault(Operation::RemoveAll, path)) return *error;
  return real_->remove_all(path);
}

bool SimFileSystem::exists(const std::filesystem::path& path) { return real_->exists(path); }
bool SimFileSystem::is_file(const std::filesystem::path& path) { return real_->is_file(path); }

}  // namespace platform::sim
