#pragma once
// The sound of a capture session: opened inside desktop_capture_start once the video capture
// runs (which is taken down again when the sound cannot start), stopped inside
// desktop_capture_stop once the frame queue is closed and before the video capture stops.
#include <functional>
#include <memory>

#include "desktop_audio/audio_target.hpp"
#include "desktop_audio/desktop_audio.hpp"
#include "host/result.hpp"
#include "quenlo/audio_source.hpp"

namespace pelora::desktop_audio {

// What the start asks of the rest of the capture, each only when the step before needs it.
struct CaptureSoundSteps {
  std::function<bool()> system_audio_supported;            // the capability probe's answer
  std::function<host::Result<AudioTarget>()> audio_target;  // "audio_process_unavailable" for a window without a pid
  std::function<void()> stop_video;                         // the capture control's stop; its outcome is ignored
};

// The session's sound: none (a null capture) when the page asked for none or the system has no
// sound capture, which is no error. On an error the video capture has been stopped again and the
// error ("audio_process_unavailable", "audio_format_unsupported:…", "audio_capture_start_failed:…")
// is the start's answer. Blocks until the sound thread is ready, as the start does.
host::Result<std::shared_ptr<AudioCapture>> start_capture_sound(bool include_system_audio,
                                                                const CaptureSoundSteps& steps,
                                                                const quenlo::LoopbackEnvironment& environment);

// Stops the session's sound, if it has any, and waits for the sound thread; never fails. The
// caller keeps its reference until the video capture has stopped too.
void stop_capture_sound(const std::shared_ptr<AudioCapture>& audio);

}  // namespace pelora::desktop_audio
