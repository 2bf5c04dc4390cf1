#include "lib/activity_icon_cache.hpp"

#include <algorithm>

namespace pelora {

ActivityIconCache& ActivityIconCache::instance() {
  // Never destroyed: an icon task on a blocking-pool thread may outlive static destruction.
  static ActivityIconCache* cache = new ActivityIconCache();
  return *cache;
}

std::optional<platform::Result<ActivityProcessIcon>> ActivityIconCache::find(
    std::uint32_t pid, std::uint64_t started_at_unix_seconds, const std::optional<std::filesystem::path>& image_path) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(pid);
  if (found == entries_.end()) return std::nullopt;
  Entry& entry = found->second;
  if (entry.started_at_unix_seconds != started_at_unix_seconds || entry.image_path != image_path) return std::nullopt;
  entry.last_use = ++uses_;
  return entry.icon;
}

void ActivityIconCache::forget_vanished(platform::Processes& processes) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& item) {
    return platform::process_start_unix_seconds(processes, item.first) != item.second.started_at_unix_seconds;
  });
  forget_unused_file_icons();
}

void ActivityIconCache::keep(std::uint32_t pid, std::uint64_t started_at_unix_seconds,
                             const std::optional<std::filesystem::path>& image_path,
                             platform::Result<ActivityProcessIcon> icon) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(pid, Entry{started_at_unix_seconds, image_path, std::move(icon), ++uses_});
  if (entries_.size() <= ACTIVITY_ICON_CACHE_ENTRIES) return;
  while (entries_.size() > ACTIVITY_ICON_CACHE_ENTRIES) {
    entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.last_use < b.second.last_use;
    }));
  }
  forget_unused_file_icons();
}

// An image that no kept process runs any more may come back changed (an update, another icon
// theme): its file icon goes with the last of them.
void ActivityIconCache::forget_unused_file_icons() {
  std::erase_if(file_icons_, [&](const auto& file) {
    return std::none_of(entries_.begin(), entries_.end(),
                        [&](const auto& item) { return item.second.image_path == file.first; });
  });
}

std::optional<platform::Result<ActivityProcessIcon>> ActivityIconCache::find_file_icon(
    const std::filesystem::path& image_path) {
  std::lock_guard lock(mutex_);
  auto found = file_icons_.find(image_path);
  if (found == file_icons_.end()) return std::nullopt;
  return found->second;
}

void ActivityIconCache::keep_file_icon(const std::filesystem::path& image_path,
                                       platform::Result<ActivityProcessIcon> icon) {
  std::lock_guard lock(mutex_);
  file_icons_.insert_or_assign(image_path, std::move(icon));
}

std::size_t ActivityIconCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

platform::Result<ActivityProcessIcon> cached_process_icon(ActivityIconCache& cache, platform::Processes& processes,
                                                           platform::Icons* icons, const VisibleWindowsOf& visible_windows,
                                                           std::uint32_t pid, std::uint64_t started_at_unix_seconds) {
  auto started = checked_process_start(processes, pid, started_at_unix_seconds);
  if (!started) return started.error();
  auto image_path = processes.process_image_path(pid);
  if (auto kept = cache.find(pid, *started, image_path)) return std::move(*kept);
  // A new identity is seldom: the time to let go of what belongs to processes that are gone.
  cache.forget_vanished(processes);
  auto icon = [&]() -> platform::Result<ActivityProcessIcon> {
    if (auto window_icon = window_icon_png(icons, visible_windows, pid)) return std::move(*window_icon);
    if (!image_path) return file_icon_png(icons, image_path);
    if (auto kept = cache.find_file_icon(*image_path)) return std::move(*kept);
    auto made = file_icon_png(icons, image_path);
    cache.keep_file_icon(*image_path, made);
    return made;
  }();
  cache.keep(pid, *started, image_path, icon);
  return icon;
}

}  // namespace pelora
