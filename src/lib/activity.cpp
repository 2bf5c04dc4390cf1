// The activity commands: both do their work on the blocking pool, off the runtime's workers.
#include "lib/activity.hpp"

#include <cstdint>
#include <future>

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
  auto walk = app.runtime().spawn_blocking([processes, clock] {
    static const auto steam_files = standard_steam_library_files();
    return sorted_activity_processes(ActivityCache::instance(), *processes, *steam_files, *clock);
  });
  host::Json answer = host::Json::array();
  try {
    // A walk that failed or never ran answers the empty list: the page shows no activity.
    if (auto listed = walk.get())
      for (const auto& process : *listed) answer.push_back(host::Json(to_json(process)));
  } catch (const std::future_error&) {
  }
  call.resolve(std::move(answer));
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
  auto task = app.runtime().spawn_blocking([processes, icons, windows, pid = *pid, started = *started] {
    return cached_process_icon(ActivityIconCache::instance(), *processes, icons.get(), windows, pid, started);
  });
  try {
    auto done = task.get();
    if (!done) return call.reject(done.message());
    if (!*done) return call.reject(done->message());
    call.resolve(host::Json(to_json(done->value())));
  } catch (const std::future_error& e) {
    call.reject(e.what());
  }
}

}  // namespace pelora
