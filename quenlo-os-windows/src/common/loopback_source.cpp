#include <system_error>

#include "capture_thread.hpp"
#include "host/log.hpp"
#include "quenlo/audio_source.hpp"

namespace quenlo {

LoopbackSource::LoopbackSource(LoopbackEnvironment environment, LoopbackThreadTexts texts)
    : environment_(std::move(environment)), texts_(texts), stop_flag_(std::make_shared<std::atomic<bool>>(false)) {}

LoopbackSource::~LoopbackSource() { stop(); }

AudioResult<void> LoopbackSource::start(AudioSink sink) {
  if (thread_) return {};
  // A fresh flag for each thread: one left behind by a set-up that hung keeps its raised flag.
  stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = detail::readiness_channel();
  std::thread thread;
  try {
    thread = spawn_capture_thread(std::move(sink), stop_flag_, std::move(sender));
  } catch (const std::system_error& e) {
    return AudioCaptureError::backend(texts_.spawn + e.code().message());
  }

  auto message = receiver.wait(*environment_.clock, READINESS_TIMEOUT_MS);
  switch (message.outcome) {
    case detail::ReadinessReceiver::Outcome::Ready:
      thread_ = std::move(thread);
      return {};
    case detail::ReadinessReceiver::Outcome::Failed:
      thread.join();
      return std::move(*message.error);
    case detail::ReadinessReceiver::Outcome::Closed:
      thread.join();
      return AudioCaptureError::backend(texts_.no_readiness);
    case detail::ReadinessReceiver::Outcome::TimedOut:
      break;
  }
  // The set-up hangs inside the sound layer. Joining would hang the caller (the main thread, with
  // the capture state locked), so the thread is told to stop and left to end on its own: it owns
  // everything it uses, and its late success finds no listener and captures nothing.
  host::log::warn("{}: no readiness within {} ms; the thread is left to end on its own", texts_.name,
                  READINESS_TIMEOUT_MS.count());
  stop_flag_->store(true);
  thread.detach();
  return AudioCaptureError::backend(texts_.readiness_timeout);
}

void LoopbackSource::stop() {
  stop_flag_->store(true);
  if (!thread_) return;
  std::thread thread = std::move(*thread_);
  thread_.reset();
  if (thread.joinable()) thread.join();
}

}  // namespace quenlo
