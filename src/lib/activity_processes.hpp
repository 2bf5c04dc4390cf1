#pragma once
// The running-process list for the page's activity status: one record per process, with the
// Steam game it belongs to, from a walk over a process snapshot with one process-wide cache.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/clock.hpp"
#include "host/json.hpp"
#include "lib/steam_library.hpp"
#include "platform/processes.hpp"

namespace pelora {

inline constexpr std::size_t MAX_ACTIVITY_PROCESSES = 2048;
inline constexpr std::uint64_t PROCESS_CACHE_TTL_SECS = 60;

inline constexpr std::string_view EXCLUDED_EXECUTABLE_NAMES[] = {
    "beservice.exe",         "cefprocess.exe",          "crashhandler.exe",
    "easyanticheat.exe",     "crashreportclient.exe",   "easyanticheat_eos.exe",
    "unitycrashhandler64.exe", "unitycrashhandler32.exe", "unrealcefsubprocess.exe",
};
inline constexpr std::string_view EXCLUDED_EXECUTABLE_PATTERNS[] = {
    "launcher", "updater", "update.exe", "crash", "reporter", "anticheat", "unins", "setup.exe",
};

struct ActivityProcess {
  std::uint32_t pid = 0;
  std::string executable_name;
  std::uint64_t started_at_unix_seconds = 0;
  std::optional<DetectedGame> detected_game;
};

// The page's record, keys in the order pid, executableName, startedAtUnixSeconds, detectedGame;
// no detectedGame key at all without a game.
host::OrderedJson to_json(const ActivityProcess& process);

struct CachedProcessInfo {
  std::string executable_name;
  std::optional<DetectedGame> detected_game;
  std::chrono::steady_clock::time_point computed_at;
  std::uint64_t start_time = 0;
};

// The Steam game list and what was learnt of each process, kept between walks. The program has
// one (`instance`); tests make their own.
class ActivityCache {
 public:
  static ActivityCache& instance();

  // Guards everything below; held for a whole walk.
  std::mutex mutex;
  std::vector<SteamGame> steam_games;
  std::optional<std::chrono::steady_clock::time_point> last_steam_scan;
  std::map<std::uint32_t, CachedProcessInfo> processes;
};

// The snapshot's name made fit for the page: strict UTF-8 (up to a NUL), trimmed of White_Space,
// 1 to 260 bytes, no control characters, no "/", "\" or ":". None: the process is left out.
std::optional<std::string> activity_executable_name(std::string_view snapshot_name);

bool matches_any_pattern(std::string_view file_name, std::span<const std::string_view> patterns);
bool activity_process_order(const ActivityProcess& a, const ActivityProcess& b);
void retain_live_processes(ActivityCache& cache, const std::set<std::uint32_t>& seen);

// The walk, in snapshot order: the snapshot and the start instant are taken before the cache is
// locked. Without a snapshot: nothing, and the cache is not touched.
std::vector<ActivityProcess> collect_activity_processes(ActivityCache& cache, platform::Processes& processes,
                                                        const SteamLibraryFiles& steam_files, const host::Clock& clock);
// The walk sorted by name (bytes) then pid, at most MAX_ACTIVITY_PROCESSES records.
std::vector<ActivityProcess> sorted_activity_processes(ActivityCache& cache, platform::Processes& processes,
                                                       const SteamLibraryFiles& steam_files, const host::Clock& clock);

}  // namespace pelora
