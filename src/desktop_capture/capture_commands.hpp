#pragma once
// The seven capture commands. Each is given the whole call, reads its own arguments and answers it.
#include <optional>

#include "desktop_capture/capture_records.hpp"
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

// The optional `input` of the listing: none when the arguments hold no object, no such key or
// null; the framework's invalid-argument text when the value is no list input or the call
// carries raw bytes.
host::Result<std::optional<DesktopCaptureListInput>> desktop_capture_list_input_arg(const host::Invoke& call);

}  // namespace pelora::desktop_capture
