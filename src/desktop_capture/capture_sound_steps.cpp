/*
 * Connects a capture session to the shared sound code by wrapping the support check, the choice of
 * audio target and the halt of the video capture as callbacks for the sound start; closing simply
 * hands the session's audio over to be stopped.
 */
#include "desktop_capture/capture_sound_steps.hpp"

#include "desktop_audio/capture_sound.hpp"
#include "desktop_capture/capture_capabilities.hpp"
#include "desktop_capture/source_validation.hpp"
#include "host/app.hpp"

namespace pelora::desktop_capture {

host::Result<std::shared_ptr<desktop_audio::AudioCapture>> open_session_sound(host::Invoke& call,
                                                                               const CaptureSystem& system,
                                                                               const DesktopCaptureStartInput& input,
                                                                               const SourceIdentity& identity,
                                                                               ActiveCaptureSession& session) {
  // The callbacks hold references to this call's arguments, so they are valid only while those
  // arguments live and must not be kept for later use.
  desktop_audio::CaptureSoundSteps steps{
      [&] { return system_audio_supported(system.build_number()); },
      [&] { return audio_target_for_source(identity); },
      // The capture thread is halted and joined here, on the main thread; a failed stop changes
      // nothing for the page, whose answer is the sound's error.
      [&] {
        // A session without a capture control has no video thread to halt, so this step then does
        // nothing.
        if (session.capture_control) (void)session.capture_control->stop();
      },
  };
  return desktop_audio::start_capture_sound(input.include_system_audio, steps,
                                            quenlo::LoopbackEnvironment{system.sound_capture,
                                                                        call.app().runtime().shared_clock()});
}

void close_session_sound(ActiveCaptureSession& session) { desktop_audio::stop_capture_sound(session.audio); }

}  // namespace pelora::desktop_capture
