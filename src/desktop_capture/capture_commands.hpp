#pragma once
// The seven capture commands. Each is given the whole call, reads its own arguments and answers it.
#include "host/invoke.hpp"

namespace pelora::desktop_capture {

// Synchronous: run on the main thread inside the dispatcher.
void desktop_capture_capabilities(host::Invoke& call);
void desktop_capture_list_sources(host::Invoke& call);
void desktop_capture_start(host::Invoke& call);
// Asynchronous: run as tasks on the runtime.
void desktop_capture_preview(host::Invoke& call);
void desktop_capture_stop(host::Invoke& call);
void desktop_capture_next_frame(host::Invoke& call);
void desktop_capture_next_audio(host::Invoke& call);

}  // namespace pelora::desktop_capture
