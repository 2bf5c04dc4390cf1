#include "quenlo/loopback_capture.hpp"

#include <algorithm>
#include <vector>

#include "host/log.hpp"

namespace quenlo {

namespace {

using platform::SoundFailureKind;

bool means_no_process_loopback(const platform::SoundFailure& failure) {
  return failure.kind == SoundFailureKind::NotImplemented || failure.kind == SoundFailureKind::NoInterface;
}

// Held by the sound layer for as long as it may call, and holding the event by its own reference:
// a completion that arrives after the capture thread gave up signals an event nobody waits for.
class ActivationCompletionHandler final : public platform::ActivationCompletion {
 public:
  explicit ActivationCompletionHandler(std::shared_ptr<ClockEvent> done) : done_(std::move(done)) {}
  void activation_completed() override { done_->signal(); }

 private:
  std::shared_ptr<ClockEvent> done_;
};

// Whoever opened the capture says what its end means; the layer on its own can only log it.
void report_end(const AudioSink& sink, const std::string& why) {
  if (sink.ended) sink.ended(why);
  else host::log::warn("sound capture ended: {}", why);
}

}  // namespace

AudioResult<LoopbackClient> activate_process_loopback(platform::SoundCapture& sound, host::Clock& clock,
                                                      std::uint32_t pid, std::uint8_t mode) {
  auto done = std::make_shared<ClockEvent>(ClockEvent::Reset::Manual);
  auto pending = sound.activate_process_loopback(pid, static_cast<platform::LoopbackMode>(mode),
                                                 std::make_shared<ActivationCompletionHandler>(done));
  if (!pending) {
    if (means_no_process_loopback(pending.error())) return AudioCaptureError::unsupported_os_version();
    return map_sound_failure(operation::activate, std::move(pending).error());
  }
  if (!*pending) return map_sound_failure(operation::activate, empty_success_failure());

  if (!done->wait(clock, ACTIVATION_TIMEOUT_MS)) {
    return AudioCaptureError::backend("process loopback activation timed out");
  }

  auto result = (*pending)->result();
  if (!result) return map_sound_failure(operation::activation_result_read, std::move(result).error());
  if (result->failure) {
    if (means_no_process_loopback(*result->failure)) return AudioCaptureError::unsupported_os_version();
    return map_sound_failure(operation::activation_result, std::move(*result->failure));
  }
  if (!result->stream) return AudioCaptureError::backend("activation returned null interface");
  return init_loopback_client(std::move(result->stream), platform::SoundFormat::float32(48000, 2));
}

AudioResult<LoopbackClient> init_loopback_client(std::unique_ptr<platform::LoopbackStream> stream,
                                                 const platform::SoundFormat& format) {
  auto buffer_event = std::make_shared<ClockEvent>(ClockEvent::Reset::Automatic);
  auto initialised = stream->initialize(format, [buffer_event] { buffer_event->signal(); });
  if (!initialised) return map_sound_failure(operation::initialize, std::move(initialised).error());
  return LoopbackClient{std::move(stream), std::move(buffer_event), format.channels};
}

void capture_loop(LoopbackClient& client, AudioSink sink, std::atomic<bool>& stop_flag, host::Clock& clock) {
  platform::LoopbackStream& stream = *client.stream;
  const std::size_t channels = std::max<std::size_t>(client.channels, 1);

  std::vector<float> silence;
  if (auto frames = stream.buffer_frames()) silence.assign(std::size_t{*frames} * channels, 0.0f);

  if (auto started = stream.start(); !started) {
    report_end(sink, "the stream did not start: " + sound_failure_text(started.error()));
    return;
  }

  while (!stop_flag.load()) {
    client.buffer_event->wait(clock, CAPTURE_WAIT_MS);
    if (stop_flag.load()) break;
    // The drain does not look at the stop flag: what the layer holds is taken first.
    for (std::size_t packets = 0; packets < MAX_PACKETS_PER_DRAIN; ++packets) {
      auto ready = stream.next_packet_frames();
      if (!ready) {
        report_end(sink, "reading sound failed: " + sound_failure_text(ready.error()));
        stop_flag.exchange(true);
        break;
      }
      if (*ready == 0) break;
      auto packet = stream.read_packet();
      if (!packet) {
        report_end(sink, "reading sound failed: " + sound_failure_text(packet.error()));
        stop_flag.exchange(true);
        break;
      }
      const std::size_t samples = std::size_t{packet->frames} * channels;
      if (packet->silent) {
        if (samples > silence.size()) silence.resize(samples, 0.0f);
        if (samples != 0) ring_push(sink.producer, silence.data(), samples, monotonic_ns());
      } else if (packet->samples != nullptr && samples != 0) {
        ring_push(sink.producer, packet->samples, samples, monotonic_ns());
      }
      (void)stream.release_packet(packet->frames);
    }
  }
  (void)stream.stop();
}

}  // namespace quenlo
