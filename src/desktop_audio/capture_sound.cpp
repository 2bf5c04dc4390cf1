#include "desktop_audio/capture_sound.hpp"

#include "host/log.hpp"

namespace pelora::desktop_audio {

host::Result<std::shared_ptr<AudioCapture>> start_capture_sound(bool include_system_audio,
                                                                const CaptureSoundSteps& steps,
                                                                const quenlo::LoopbackEnvironment& environment) {
  if (!include_system_audio) return std::shared_ptr<AudioCapture>();
  // Sound asked for where the system has none: the capture goes on without it.
  if (!steps.system_audio_supported()) return std::shared_ptr<AudioCapture>();
  auto target = steps.audio_target();
  host::Result<std::shared_ptr<AudioCapture>> audio =
      target ? start_desktop_audio(*target, environment) : host::Result<std::shared_ptr<AudioCapture>>(target.error());
  if (audio) return audio;
  host::log::warn("capture start: no sound ({}); the video capture is stopped again", audio.message());
  steps.stop_video();
  return audio;
}

void stop_capture_sound(const std::shared_ptr<AudioCapture>& audio) {
  if (audio) stop_desktop_audio(*audio);
}

}  // namespace pelora::desktop_audio
