#pragma once
// Games installed by Steam, found from Steam's own files on the local disks without talking to
// Steam: the Steam folders, the further libraries that libraryfolders.vdf names, and the
// application manifest of every installed game.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.hpp"

namespace pelora {

inline constexpr std::uint64_t STEAM_SCAN_INTERVAL_SECS = 600;

struct SteamGame {
  std::string application_id;            // ASCII digits
  std::string name;                      // as the manifest gives it; never blank
  std::filesystem::path install_folder;  // steamapps/common/<installdir>
};

struct DetectedGame {
  std::string application_id;  // "steam:" + id
  std::string display_name;
  std::string icon_key;        // "steam." + id
  bool operator==(const DetectedGame&) const = default;
};

// What the scan reads of the disks and the environment, so that tests can stage Steam trees and
// make any step fail.
class SteamLibraryFiles {
 public:
  virtual ~SteamLibraryFiles() = default;
  virtual std::optional<std::string> environment(const std::string& name) const = 0;
  // A folder, links followed.
  virtual bool is_folder(const std::filesystem::path& path) const = 0;
  // The entries of a folder in the order the system lists them, as the file-system seam lists
  // them (an entry that cannot be read is there as unreadable). None when the folder cannot be
  // listed.
  virtual std::optional<std::vector<platform::FolderEntry>> list_folder(const std::filesystem::path& path) const = 0;
  // The whole file; none when it cannot be read or is larger than `limit` bytes.
  virtual std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit) const = 0;
};

// The real disks and this process's environment.
std::shared_ptr<SteamLibraryFiles> standard_steam_library_files();

// Steam's files are a few kilobytes; anything far larger is not one of them and is not read.
inline constexpr std::size_t STEAM_FILE_MAX_BYTES = 16 * 1024 * 1024;

// The value of `key` on one line of a VDF file: the second non-blank piece between quotes when the
// first, trimmed, is the key (ASCII case ignored). Taken as written: no escapes are processed.
std::optional<std::string_view> vdf_line_value(std::string_view line, std::string_view key);
// The value from the first line of `text` that has one for `key`.
std::optional<std::string_view> vdf_find_value(std::string_view text, std::string_view key);

// The folders where a Steam installation may live, in the order they are tried.
std::vector<std::filesystem::path> steam_folder_candidates(const SteamLibraryFiles& files);
// Every game of every library, in library order, then listing order. Never fails: whatever cannot
// be read is left out.
std::vector<SteamGame> scan_steam_games(const SteamLibraryFiles& files);
// The first game whose install folder holds `image_path` (separators and letter case ignored).
std::optional<DetectedGame> detect_steam_game(const std::filesystem::path& image_path, const std::vector<SteamGame>& games);

// Two library folders name the same place: compared component by component, so doubled and
// trailing separators make no difference.
bool same_library_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace pelora
