// Capture is not available on this build yet: every command checks its caller, reads its
// arguments, and answers that native capture is unsupported.
#include "desktop_capture/capture_commands.hpp"

#include "desktop_capture/capture_errors.hpp"
#include "desktop_capture/desktop_capture_state.hpp"

namespace pelora::desktop_capture {

namespace {
bool called_from_main(host::Invoke& call) {
  if (call.window().label() == "main") return true;
  call.reject(errors::command_forbidden);
  return false;
}

void answer_unsupported(host::Invoke& call, bool input_required) {
  if (!called_from_main(call)) return;
  auto state = call.state<DesktopCaptureState>();
  if (!state) return call.reject(state.message());
  if (input_required) {
    auto input = call.arg<host::Json>("input");
    if (!input) return call.reject(input.message());
  } else {
    auto input = call.optional_arg<host::Json>("input");
    if (!input) return call.reject(input.message());
  }
  call.reject(errors::native_capture_unsupported);
}
}  // namespace

void desktop_capture_capabilities(host::Invoke& call) {
  if (!called_from_main(call)) return;
  call.reject(errors::native_capture_unsupported);
}
void desktop_capture_list_sources(host::Invoke& call) { answer_unsupported(call, false); }
void desktop_capture_start(host::Invoke& call) { answer_unsupported(call, true); }
void desktop_capture_preview(host::Invoke& call) { answer_unsupported(call, true); }
void desktop_capture_stop(host::Invoke& call) { answer_unsupported(call, true); }
void desktop_capture_next_frame(host::Invoke& call) { answer_unsupported(call, true); }
void desktop_capture_next_audio(host::Invoke& call) { answer_unsupported(call, true); }

}  // namespace pelora::desktop_capture
