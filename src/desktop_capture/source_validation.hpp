#pragma once
// A listed source checked again against the live system before it is used, and the sound a
// capture of it takes.
#include <variant>

#include "desktop_audio/audio_target.hpp"
#include "desktop_capture/capture_system.hpp"
#include "desktop_capture/desktop_capture_state.hpp"
#include "host/result.hpp"

namespace pelora::desktop_capture {

// "source_unavailable" when the window is gone or no longer capturable or the monitor is no
// longer attached; "source_identity_changed" when the window's process is another one now.
host::Result<void> validate_capture_source(const CaptureSystem& system, SourceIdentity identity);

// The window's process tree for a window; everything but this program's own for a monitor;
// "audio_process_unavailable" for a window without a process id.
host::Result<desktop_audio::AudioTarget> audio_target_for_source(SourceIdentity identity);

}  // namespace pelora::desktop_capture
