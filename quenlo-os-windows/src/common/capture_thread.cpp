#include "capture_thread.hpp"

#include <exception>
#include <string>

#include "host/log.hpp"
#include "host/thread.hpp"

namespace quenlo::detail {

namespace {

void run(CaptureThreadInputs& inputs, const CaptureSetup& setup) {
  platform::SoundCapture& sound = *inputs.environment.sound;
  host::Clock& clock = *inputs.environment.clock;
  // Declared first so that it is left last, after the stream has been let go.
  auto scope = sound.enter_thread();
  auto client = setup(sound, clock);
  if (!client) {
    inputs.ready.send_error(std::move(client).error());
    return;
  }
  if (!inputs.ready.send_success()) return;
  capture_loop(*client, std::move(inputs.sink), *inputs.stop_flag, clock);
}

}  // namespace

void run_capture_thread(const char* thread_name, const char* failure_text, CaptureThreadInputs inputs,
                        const CaptureSetup& setup) noexcept {
  std::string failure;
  try {
    host::set_current_thread_name(thread_name);
    run(inputs, setup);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  try {
    host::log::error("{}: {}{}", thread_name, failure_text, failure);
    if (!inputs.ready.sent()) inputs.ready.send_error(AudioCaptureError::backend(failure_text + failure));
  } catch (...) {
    // Out of memory while reporting: the starting thread then sees the channel close.
  }
}

}  // namespace quenlo::detail
