#include "lib/activity_processes.hpp"

#include <algorithm>

#include "lib/activity_text.hpp"

namespace pelora {

namespace {

constexpr std::size_t max_name_bytes = 260;

bool has_forbidden_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7f || name[i] == '/' || name[i] == '\\' || name[i] == ':') return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (byte == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f) return true;
  }
  return false;
}

bool steam_scan_due(const ActivityCache& cache, std::chrono::steady_clock::time_point now) {
  return !cache.last_steam_scan || now - *cache.last_steam_scan >= std::chrono::seconds(STEAM_SCAN_INTERVAL_SECS);
}

bool fresh(const CachedProcessInfo& entry, std::string_view name, std::chrono::steady_clock::time_point now) {
  if (!equals_ignoring_ascii_case(entry.executable_name, name)) return false;
  auto age = now > entry.computed_at ? std::chrono::floor<std::chrono::seconds>(now - entry.computed_at)
                                     : std::chrono::seconds(0);
  return age < std::chrono::seconds(PROCESS_CACHE_TTL_SECS);
}

std::optional<DetectedGame> detected_game(platform::Processes& processes, std::uint32_t pid,
                                          const std::vector<SteamGame>& games) {
  if (games.empty()) return std::nullopt;
  auto path = processes.process_image_path(pid);
  if (!path || !path->has_filename()) return std::nullopt;
  std::string exe = unicode_lower(path_text(path->filename()));
  for (auto excluded : EXCLUDED_EXECUTABLE_NAMES)
    if (exe == excluded) return std::nullopt;
  if (matches_any_pattern(exe, EXCLUDED_EXECUTABLE_PATTERNS)) return std::nullopt;
  return detect_steam_game(*path, games);
}

}  // namespace

ActivityCache& ActivityCache::instance() {
  // Never destroyed: a walk on a blocking-pool thread may outlive static destruction.
  static ActivityCache* cache = new ActivityCache();
  return *cache;
}

host::OrderedJson to_json(const ActivityProcess& process) {
  host::OrderedJson record;
  record["pid"] = process.pid;
  record["executableName"] = process.executable_name;
  record["startedAtUnixSeconds"] = process.started_at_unix_seconds;
  if (process.detected_game) {
    host::OrderedJson game;
    game["applicationId"] = process.detected_game->application_id;
    game["displayName"] = process.detected_game->display_name;
    game["iconKey"] = process.detected_game->icon_key;
    record["detectedGame"] = std::move(game);
  }
  return record;
}

std::optional<std::string> activity_executable_name(std::string_view snapshot_name) {
  std::string_view name = snapshot_name.substr(0, snapshot_name.find('\0'));
  if (!is_valid_utf8(name)) return std::nullopt;
  name = trim_white_space(name);
  if (name.empty() || name.size() > max_name_bytes || has_forbidden_character(name)) return std::nullopt;
  return std::string(name);
}

bool matches_any_pattern(std::string_view file_name, std::span<const std::string_view> patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view pattern) { return file_name.find(pattern) != std::string_view::npos; });
}

bool activity_process_order(const ActivityProcess& a, const ActivityProcess& b) {
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
  int by_name = a.executable_name.compare(b.executable_name);
  if (by_name != 0) return by_name < 0;
  return a.pid < b.pid;
}

void retain_live_processes(ActivityCache& cache, const std::set<std::uint32_t>& seen) {
  std::erase_if(cache.processes, [&](const auto& entry) { return !seen.contains(entry.first); });
}

std::vector<ActivityProcess> collect_activity_processes(ActivityCache& cache, platform::Processes& processes,
                                                        const SteamLibraryFiles& steam_files, const host::Clock& clock) {
  auto snapshot = processes.snapshot();
  if (!snapshot) return {};
  const auto now = clock.steady_now();

  std::lock_guard lock(cache.mutex);
  if (steam_scan_due(cache, now)) {
    cache.steam_games = scan_steam_games(steam_files);
    cache.last_steam_scan = now;
  }

  std::set<std::uint32_t> seen;
  std::vector<ActivityProcess> output;
  output.reserve(snapshot->size());
  for (const auto& entry : *snapshot) {
    auto name = activity_executable_name(entry.executable_name);
    if (!name) continue;
    seen.insert(entry.pid);

    ActivityProcess process{entry.pid, std::move(*name), 0, std::nullopt};
    auto cached = cache.processes.find(entry.pid);
    if (cached != cache.processes.end() && fresh(cached->second, process.executable_name, now)) {
      process.started_at_unix_seconds = cached->second.start_time;
      process.detected_game = cached->second.detected_game;
    } else {
      process.started_at_unix_seconds = platform::process_start_unix_seconds(processes, entry.pid).value_or(0);
      process.detected_game = detected_game(processes, entry.pid, cache.steam_games);
      cache.processes.insert_or_assign(
          entry.pid, CachedProcessInfo{process.executable_name, process.detected_game, now, process.started_at_unix_seconds});
    }
    output.push_back(std::move(process));
  }

  retain_live_processes(cache, seen);
  return output;
}

std::vector<ActivityProcess> sorted_activity_processes(ActivityCache& cache, platform::Processes& processes,
                                                       const SteamLibraryFiles& steam_files, const host::Clock& clock) {
  auto listed = collect_activity_processes(cache, processes, steam_files, clock);
  std::stable_sort(listed.begin(), listed.end(), activity_process_order);
  if (listed.size() > MAX_ACTIVITY_PROCESSES) listed.resize(MAX_ACTIVITY_PROCESSES);
  return listed;
}

}  // namespace pelora
