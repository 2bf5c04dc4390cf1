#include "lib/dispatcher.hpp"

#include "desktop_capture/capture_commands.hpp"
#include "desktop_share/desktop_share.hpp"
#include "host/app.hpp"
#include "lib/activity.hpp"
#include "lib/startup_update_skip.hpp"
#include "lib/windows.hpp"

namespace pelora {

namespace {
void quit_app(host::Invoke& call) {
  call.app().exit(0);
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
  (*skip)->value.exchange(true, std::memory_order_seq_cst);
  call.resolve(nullptr);
}

void run_async(host::Invoke& call, void (*command)(host::Invoke&)) {
  call.app().runtime().spawn([call, command]() mutable { command(call); });
}
}  // namespace

bool invoke_handler(host::Invoke& call) {
  const std::string& name = call.command();
  using Command = void (*)(host::Invoke&);
  struct Entry {
    const char* name;
    Command command;
    bool synchronous;
  };
  // The names are 8 to 31 bytes long; the length picks at most two candidates.
  static const Entry entries[] = {
      {"quit_app", quit_app, true},
      {"show_main", show_main, true},
      {"desktop_share_file", desktop_share::desktop_share_file, false},
      {"desktop_capture_stop", desktop_capture::desktop_capture_stop, false},
      {"desktop_capture_start", desktop_capture::desktop_capture_start, true},
      {"list_activity_processes", list_activity_processes, false},
      {"desktop_capture_preview", desktop_capture::desktop_capture_preview, false},
      {"desktop_capture_next_frame", desktop_capture::desktop_capture_next_frame, false},
      {"desktop_capture_next_audio", desktop_capture::desktop_capture_next_audio, false},
      {"desktop_capture_capabilities", desktop_capture::desktop_capture_capabilities, true},
      {"desktop_capture_list_sources", desktop_capture::desktop_capture_list_sources, true},
      {"extract_activity_process_icon", extract_activity_process_icon, false},
      {"continue_without_startup_update", continue_without_startup_update, true},
  };
  if (name.size() < 8 || name.size() > 31) return false;
  for (const auto& entry : entries) {
    if (name.size() != std::char_traits<char>::length(entry.name) || name != entry.name) continue;
    if (entry.synchronous) entry.command(call);
    else run_async(call, entry.command);
    return true;
  }
  return false;
}

}  // namespace pelora
