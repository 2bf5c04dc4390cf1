#pragma once
// Steam trees made by a test in its own folder, read through the real disk with a made-up
// environment, and with any file or folder made unreadable.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "lib/steam_library.hpp"
#include "platform/sim/sim_file_system.hpp"

namespace pelora::testing {

class FixtureSteamFiles final : public SteamLibraryFiles {
 public:
  std::map<std::string, std::string> variables;
  std::set<std::filesystem::path> unreadable;  // reads and listings of these fail
  // Folders are listed through the simulated file system, so that single entries or steps of a
  // listing can fail.
  std::shared_ptr<platform::sim::SimFileSystem> listing = std::make_shared<platform::sim::SimFileSystem>();
  mutable int reads = 0;

  std::optional<std::string> environment(const std::string& name) const override {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  }
  bool is_folder(const std::filesystem::path& path) const override { return disk_->is_folder(path); }
  std::optional<std::vector<platform::FolderEntry>> list_folder(const std::filesystem::path& path) const override {
    if (unreadable.contains(path)) return std::nullopt;
    auto entries = listing->list(path);
    if (!entries) return std::nullopt;
    return std::move(*entries);
  }
  std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit) const override {
    ++reads;
    if (unreadable.contains(path)) return std::nullopt;
    return disk_->read_file(path, limit);
  }

 private:
  std::shared_ptr<SteamLibraryFiles> disk_ = standard_steam_library_files();
};

// A temporary folder that goes away with the test.
struct TemporaryFolder {
  std::filesystem::path path;
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelora-steam-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string manifest(const std::string& id, const std::string& name, const std::string& install_dir) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + id + "\"\n\t\"Universe\"\t\t\"1\"\n\t\"name\"\t\t\"" + name +
         "\"\n\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"" + install_dir + "\"\n}\n";
}

// A Steam folder (or further library) with a steamapps folder and the given manifests.
inline void make_library(const std::filesystem::path& folder, const std::map<std::string, std::string>& manifests = {}) {
  std::filesystem::create_directories(folder / "steamapps");
  for (const auto& [file, text] : manifests) write_text(folder / "steamapps" / file, text);
}

}  // namespace pelora::testing
