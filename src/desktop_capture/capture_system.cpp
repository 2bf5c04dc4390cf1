/*
 * Gathers the platform facilities into one value for the capture commands, sharing ownership of
 * each so that the value does not depend on the services object it was built from. A missing
 * facility is carried along as null, and the lookups defined here answer none for it.
 */
#include "desktop_capture/capture_system.hpp"

#include "lib/activity_text.hpp"
#include "platform/process_id.hpp"
#include "platform/processes.hpp"

namespace pelora::desktop_capture {

std::optional<std::uint32_t> CaptureSystem::build_number() const {
  if (!os_version) return std::nullopt;
  return os_version->build_number();
}

CaptureSystem capture_system(const platform::Services& services) {
  CaptureSystem system;
  system.monitors = services.monitors;
  system.windows = services.windows;
  system.os_version = services.os_version;
  system.snapshot = services.screen_snapshot;
  system.screen_capture = services.screen_capture;
  system.sound_capture = services.sound_capture;
  // The same process facts as the activity list's, from the one processes form.
  auto processes = services.processes;
  // The lookup captures its own shared pointer, so it still works after `services` is gone. A
  // missing service and an unreadable path both come out as none.
  system.process_image_path = [processes](std::uint32_t pid) -> std::optional<std::string> {
    auto path = processes ? processes->process_image_path(pid) : std::nullopt;
    if (!path) return std::nullopt;
    return path_text(*path);
  };
  system.process_start_unix_seconds = [processes](std::uint32_t pid) -> std::optional<std::uint64_t> {
    if (!processes) return std::nullopt;
    return platform::process_start_unix_seconds(*processes, pid);
  };
  system.own_process_id = platform::current_process_id();
  return system;
}

}  // namespace pelora::desktop_capture
