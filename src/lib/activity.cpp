// Activity detection is not built yet: no process is reported.
#include "lib/activity.hpp"

#include <cstdint>

namespace pelora {

void list_activity_processes(host::Invoke& call) { call.resolve(host::Json::array()); }

void extract_activity_process_icon(host::Invoke& call) {
  auto pid = call.arg<std::uint32_t>("pid");
  if (!pid) return call.reject(pid.message());
  auto started = call.arg<std::uint64_t>("processStartedAtUnixSeconds");
  if (!started) return call.reject(started.message());
  call.reject("process not found");
}

}  // namespace pelora
