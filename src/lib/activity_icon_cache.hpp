#pragma once
// The activity icons already made, kept by process identity (pid, start time, image path). The
// page shows the same processes scan after scan, and making an icon means searching the icon
// themes, scaling and encoding a PNG: a process keeps the answer it got first, failures included,
// for as long as it runs as the same program. The file icons are kept by image path as well, for
// as long as a kept process runs that image: a busy machine starts the same programs (compilers,
// shells) under new pids all the time.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "lib/activity_icon.hpp"

namespace pelora {

inline constexpr std::size_t ACTIVITY_ICON_CACHE_ENTRIES = 128;

class ActivityIconCache {
 public:
  // The program's one cache; tests make their own.
  static ActivityIconCache& instance();

  // The answer kept for this identity, or none (and then the caller makes one).
  std::optional<platform::Result<ActivityProcessIcon>> find(std::uint32_t pid, std::uint64_t started_at_unix_seconds,
                                                            const std::optional<std::filesystem::path>& image_path);
  // Lets go of the entries of processes that are gone (or whose pid now belongs to a later
  // process), and of the file icons of images that no kept process runs.
  void forget_vanished(platform::Processes& processes);
  // Keeps an answer, in place of whatever the pid had; past the capacity the least recently used
  // entries leave.
  void keep(std::uint32_t pid, std::uint64_t started_at_unix_seconds,
            const std::optional<std::filesystem::path>& image_path, platform::Result<ActivityProcessIcon> icon);
  std::size_t size() const;

  // The file icon answer of an image that a kept process runs, or none.
  std::optional<platform::Result<ActivityProcessIcon>> find_file_icon(const std::filesystem::path& image_path);
  void keep_file_icon(const std::filesystem::path& image_path, platform::Result<ActivityProcessIcon> icon);

 private:
  void forget_unused_file_icons();  // the lock held

  struct Entry {
    std::uint64_t started_at_unix_seconds;
    std::optional<std::filesystem::path> image_path;
    platform::Result<ActivityProcessIcon> icon;
    std::uint64_t last_use;
  };

  mutable std::mutex mutex_;
  std::map<std::uint32_t, Entry> entries_;
  std::map<std::filesystem::path, platform::Result<ActivityProcessIcon>> file_icons_;
  std::uint64_t uses_ = 0;
};

// extract_process_icon through the cache: the identity is checked every time, the icon made once
// per identity, and a file icon once per image while processes of it are kept.
platform::Result<ActivityProcessIcon> cached_process_icon(ActivityIconCache& cache, platform::Processes& processes,
                                                           platform::Icons* icons, const VisibleWindowsOf& visible_windows,
                                                           std::uint32_t pid, std::uint64_t started_at_unix_seconds);

}  // namespace pelora
