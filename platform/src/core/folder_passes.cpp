#include <set>

#include "platform/file_system.hpp"

namespace platform {

Result<std::vector<std::optional<std::filesystem::path>>> list_folder_passes(
    const std::function<Result<FolderPass>()>& open_pass) {
  std::vector<std::optional<std::filesystem::path>> entries;
  std::set<std::filesystem::path> seen;
  for (bool first = true;; first = false) {
    auto pass = open_pass();
    if (!pass) {
      if (first) return pass.error();
      return entries;
    }
    bool further = false;
    std::error_code error;
    while (auto path = (*pass)(error)) {
      if (seen.insert(*path).second) {
        entries.push_back(std::move(*path));
        further = true;
      }
    }
    if (!error) return entries;
    // The same step failed again: what lies past it cannot be read.
    if (!first && !further) return entries;
    entries.emplace_back(std::nullopt);
  }
}

}  // namespace platform
