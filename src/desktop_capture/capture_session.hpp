#pragma once
// Starts the screen-capture layer's capture thread for one source with this program's settings
// and the session's frame handler, and gives back the control that stops it.
#include <chrono>
#include <memory>
#include <utility>

#include "desktop_capture/capture_frame_handler.hpp"
#include "host/clock.hpp"
#include "host/result.hpp"
#include "platform/screen_capture.hpp"

namespace pelora::desktop_capture {

// The running capture thread: stopping it halts the layer, ends the thread and joins it, once;
// a later stop, or dropping the control unstopped, has nothing left to do but that.
class CaptureControl {
 public:
  explicit CaptureControl(std::unique_ptr<platform::ScreenCaptureSession> session) : session_(std::move(session)) {}
  // The layer's text on failure (what follows "capture_stop_failed:").
  host::Result<void> stop() { return session_ ? session_->stop() : host::ok(); }

 private:
  std::unique_ptr<platform::ScreenCaptureSession> session_;
};

// What the layer is asked for: the cursor, no thinning of frames by time (the limiter may take
// two frames in quick succession when it catches up after a late one, so any floor in the
// layer would drop frames the limiter accepts), one frame interval for the layer's own polls.
platform::ScreenCaptureSettings capture_settings(platform::ScreenCaptureSource source, const CaptureTarget& target);

// The layer creates the frame handler on its capture thread (so `started_at` is taken there) and
// returns once the capture runs; a failure is "capture_start_failed:" and the layer's text.
host::Result<std::shared_ptr<CaptureControl>> start_capture_session(platform::ScreenCapture& layer, platform::ScreenCaptureSource source,
                                                   CaptureTarget target, std::shared_ptr<host::Clock> clock);

}  // namespace pelora::desktop_capture
