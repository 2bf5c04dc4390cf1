// The activity commands: both do their work on the blocking pool and answer from there, so no
// runtime worker waits while a walk or an icon takes its time. Their records reach the page with
// the keys in their tables' order.
#include "lib/activity.hpp"

#include <cstdint>

#include "host/app.hpp"
#include "lib/activity_icon.hpp"
#include "lib/activity_icon_cache.hpp"
#include "lib/activity_processes.hpp"

namespace pelora {

void list_activity_processes(host::Invoke& call) {
  auto app = call.app();
  auto processes = app.services().processes;
  if (!processes) return call.resolve(host::Json::array());
  auto clock = app.runtime().shared_clock();
  app.runtime().spawn_blocking_then(
      [processes, clock] {
        static const auto steam_files = standard_steam_library_files();
        return sorted_activity_processes(ActivityCache::instance(), *processes, *steam_files, *clock);
      },
      [call](host::Result<std::vector<ActivityProcess>> listed) {
        host::OrderedJson answer = host::OrderedJson::array();
        // A walk that failed or never ran answers the empty list: the page shows no activity.
        if (listed)
          for (const auto& process : *listed) answer.push_back(to_json(process));
        call.resolve_ordered(answer);
      });
}

void extract_activity_process_icon(host::Invoke& call) {
  auto pid = call.arg<std::uint32_t>("pid");
  if (!pid) return call.reject(pid.message());
  auto started = call.arg<std::uint64_t>("processStartedAtUnixSeconds");
  if (!started) return call.reject(started.message());
  auto app = call.app();
  auto processes = app.services().processes;
  if (!processes) return call.reject(activity_icon_errors::process_unavailable);
  auto icons = app.services().icons;
  auto windows = visible_windows_of(app.services().windows);
  app.runtime().spawn_blocking_then(
      [processes, icons, windows, pid = *pid, started = *started] {
        return cached_process_icon(ActivityIconCache::instance(), *processes, icons.get(), windows, pid, started);
      },
      [call](auto done) {
        if (!done) return call.reject(done.message());
        if (!*done) return call.reject(done->message());
        call.resolve_ordered(to_json(done->value()));
      });
}

}  // namespace pelora
