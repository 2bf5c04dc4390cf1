#pragma once
// The body both kinds of capture thread share: enter the sound layer, set up, report readiness
// once, capture until told to stop, and let go of everything on every path.
#include <atomic>
#include <functional>
#include <memory>

#include "quenlo/audio_source.hpp"
#include "quenlo/loopback_capture.hpp"
#include "readiness.hpp"

namespace quenlo::detail {

// Everything a capture thread takes over when it starts.
struct CaptureThreadInputs {
  LoopbackEnvironment environment;
  AudioSink sink;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  ReadinessSender ready;
};

using CaptureSetup = std::function<AudioResult<LoopbackClient>(platform::SoundCapture&, host::Clock&)>;

// Never throws: a failure the set-up did not expect becomes its readiness error, one after the
// readiness message ends the thread quietly.
void run_capture_thread(const char* thread_name, const char* failure_text, CaptureThreadInputs inputs,
                        const CaptureSetup& setup) noexcept;

}  // namespace quenlo::detail
