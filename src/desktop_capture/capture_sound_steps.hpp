#pragma once
// Where a capture session's sound joins its start and its stop. The video capture runs before the
// sound is opened, and the sound is stopped after the frame queue is closed and before the video
// capture thread is stopped.
#include <memory>

#include "desktop_capture/capture_records.hpp"
#include "desktop_capture/capture_system.hpp"
#include "desktop_capture/desktop_capture_state.hpp"
#include "host/invoke.hpp"
#include "host/result.hpp"

namespace pelora::desktop_capture {

// On the main thread, with the state held, once `session`'s video capture runs. The session's
// sound, or none (no error) when the page asked for none or this system has no sound capture. On
// an error the video capture has been stopped again (its control's stop) and the error is the
// start's answer.
host::Result<std::shared_ptr<desktop_audio::AudioCapture>> open_session_sound(host::Invoke& call,
                                                                               const CaptureSystem& system,
                                                                               const DesktopCaptureStartInput& input,
                                                                               const SourceIdentity& identity,
                                                                               ActiveCaptureSession& session);

// On the stop's worker, after the queue is closed: ends the sound thread, if the session has one.
void close_session_sound(ActiveCaptureSession& session);

}  // namespace pelora::desktop_capture
