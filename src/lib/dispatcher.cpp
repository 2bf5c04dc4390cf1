#include "lib/dispatcher.hpp"

#include <string_view>

#include "desktop_capture/capture_commands.hpp"
#include "desktop_share/desktop_share.hpp"
#include "host/app.hpp"
#include "lib/activity.hpp"
#include "lib/startup_update_skip.hpp"
#include "lib/windows.hpp"

namespace pelora {

namespace {
using Command = void (*)(host::Invoke&);

void quit_app(host::Invoke& call) {
  auto app = call.app();
  app.exit(0);
  // The page may never see this: the application is ending.
  call.resolve(nullptr);
}

void show_main(host::Invoke& call) {
  auto app = call.app();
  show_main_window(app);
  call.resolve(nullptr);
}

void continue_without_startup_update(host::Invoke& call) {
  auto skip = call.state<StartupUpdateSkip>("skip");
  if (!skip) return call.reject(skip.message());
  (void)(*skip)->value.exchange(true, std::memory_order_seq_cst);
  call.resolve(nullptr);
}

struct Entry {
  std::string_view name;
  Command command;
  bool synchronous;
};

constexpr Entry quit_app_entry{"quit_app", quit_app, true};
constexpr Entry show_main_entry{"show_main", show_main, true};
constexpr Entry share_file_entry{"desktop_share_file", desktop_share::desktop_share_file, false};
constexpr Entry capture_stop_entry{"desktop_capture_stop", desktop_capture::desktop_capture_stop, false};
constexpr Entry capture_start_entry{"desktop_capture_start", desktop_capture::desktop_capture_start, true};
constexpr Entry activity_list_entry{"list_activity_processes", list_activity_processes, false};
constexpr Entry capture_preview_entry{"desktop_capture_preview", desktop_capture::desktop_capture_preview, false};
constexpr Entry capture_next_frame_entry{"desktop_capture_next_frame", desktop_capture::desktop_capture_next_frame,
                                         false};
constexpr Entry capture_next_audio_entry{"desktop_capture_next_audio", desktop_capture::desktop_capture_next_audio,
                                         false};
constexpr Entry capture_capabilities_entry{"desktop_capture_capabilities",
                                           desktop_capture::desktop_capture_capabilities, true};
constexpr Entry capture_list_sources_entry{"desktop_capture_list_sources",
                                           desktop_capture::desktop_capture_list_sources, true};
constexpr Entry activity_icon_entry{"extract_activity_process_icon", extract_activity_process_icon, false};
constexpr Entry skip_update_entry{"continue_without_startup_update", continue_without_startup_update, true};

// The names are 8 to 31 bytes long and their lengths leave at most two candidates for a name,
// which are then compared in full, byte for byte.
const Entry* find_command(std::string_view name) {
  const Entry* first = nullptr;
  const Entry* second = nullptr;
  switch (name.size()) {
    case 8: first = &quit_app_entry; break;
    case 9: first = &show_main_entry; break;
    case 18: first = &share_file_entry; break;
    case 20: first = &capture_stop_entry; break;
    case 21: first = &capture_start_entry; break;
    case 23: first = &activity_list_entry; second = &capture_preview_entry; break;
    case 26: first = &capture_next_frame_entry; second = &capture_next_audio_entry; break;
    case 28: first = &capture_capabilities_entry; second = &capture_list_sources_entry; break;
    case 29: first = &activity_icon_entry; break;
    case 31: first = &skip_update_entry; break;
    default: return nullptr;
  }
  if (name == first->name) return first;
  if (second && name == second->name) return second;
  return nullptr;
}
}  // namespace

bool invoke_handler(host::Invoke& call) {
  const Entry* entry = find_command(call.command());
  if (!entry) return false;
  if (entry->synchronous) {
    entry->command(call);
  } else {
    // The task owns its copy of the call; if the runtime cannot run it, the dropped call is
    // rejected rather than left waiting.
    call.app().runtime().spawn([call, command = entry->command]() mutable { command(call); });
  }
  return true;
}

}  // namespace pelora
