#include "desktop_audio/desktop_audio.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "desktop_audio/audio_errors.hpp"
#include "host/log.hpp"

namespace pelora::desktop_audio {

namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > max_u64 - b ? max_u64 : a + b; }

}  // namespace

host::SteadyTime audio_frame_deadline(host::SteadyTime started_at, std::uint64_t index, host::SteadyTime now) {
  const std::uint64_t multiplier = std::min<std::uint64_t>(saturating_add(index, 2), 0xFFFF'FFFFu);
  // At most (2^32 - 1) × 20 ms, about 2.7 years: well inside the clock's signed 64-bit nanoseconds.
  const auto offset = std::chrono::duration_cast<host::SteadyTime::duration>(
      AUDIO_FRAME_DURATION * static_cast<std::int64_t>(multiplier));
  if (started_at.time_since_epoch() > host::SteadyTime::duration::max() - offset) return now;
  return started_at + offset;
}

std::uint64_t audio_frame_timestamp_us(std::uint64_t index) {
  constexpr std::uint64_t frame_us = 20000;
  return index > max_u64 / frame_us ? max_u64 : index * frame_us;
}

AudioCapture::AudioCapture(quenlo::AudioRingConsumer consumer, std::unique_ptr<quenlo::AudioSource> source,
                           std::shared_ptr<host::Clock> clock, host::SteadyTime started_at)
    : clock_(std::move(clock)), reader_{std::move(consumer), 0, started_at}, source_(std::move(source)) {}

AudioCapture::~AudioCapture() {
  // Nobody else holds the capture any more: no lock needed. After a stop this finds no thread.
  stopped_.store(true);
  if (source_) source_->stop();
  source_.reset();
}

host::Result<std::shared_ptr<AudioCapture>> start_desktop_audio(const AudioTarget& target,
                                                                const quenlo::LoopbackEnvironment& environment) {
  // A system without a sound layer cannot capture sound; that is the page's answer, not a crash.
  if (!environment.sound) {
    return host::make_error(errors::audio_capture_start_failed + quenlo::AudioCaptureError::unsupported().display_text());
  }
  constexpr auto include_target_tree = static_cast<std::uint8_t>(platform::LoopbackMode::IncludeTargetProcessTree);
  if (target.kind == AudioTarget::Kind::System) {
    host::log::info("sound capture starting: everything but this program");
  } else {
    host::log::info("sound capture starting: the process tree of pid {}", target.pid);
  }
  auto source = target.kind == AudioTarget::Kind::System
                    ? quenlo::system_capture_source(environment, true, std::nullopt)
                    : quenlo::process_capture_source(environment, target.pid, include_target_tree);
  return start_audio_capture(std::move(source), environment.clock);
}

host::Result<std::shared_ptr<AudioCapture>> start_audio_capture(std::unique_ptr<quenlo::AudioSource> source,
                                                                std::shared_ptr<host::Clock> clock) {
  const quenlo::AudioFormat format = source->format();
  if (format.sample_rate != AUDIO_SAMPLE_RATE || format.channels != AUDIO_CHANNELS) {
    host::log::warn("sound capture refused: the source delivers {} Hz, {} channels", format.sample_rate,
                    format.channels);
    return host::make_error(errors::audio_format_unsupported + std::to_string(format.sample_rate) + ":" +
                            std::to_string(format.channels));
  }
  auto ring = quenlo::create_audio_ring(quenlo::AUDIO_RING_SAMPLES);
  // The schedule goes on after such an end, in silence: the page is not told, so the log says it.
  auto ended = [](const std::string& why) {
    host::log::warn("sound capture ended: {}; the capture's sound is silence from now on", why);
  };
  auto started = source->start(quenlo::AudioSink{std::move(ring.producer), AUDIO_SAMPLE_RATE, AUDIO_CHANNELS, ended});
  if (!started) {
    host::log::warn("sound capture did not start: {}", started.error().display_text());
    return host::make_error(errors::audio_capture_start_failed + started.error().display_text());
  }
  host::log::info("sound capture running");
  const host::SteadyTime started_at = clock->steady_now();
  return std::make_shared<AudioCapture>(std::move(ring.consumer), std::move(source), std::move(clock), started_at);
}

host::Result<AudioFrame> next_audio_frame(AudioCapture& capture) {
  if (capture.stopped_.load()) return host::make_error(errors::audio_capture_ended);
  std::lock_guard lock(capture.reader_mutex_);
  AudioCapture::Reader& reader = capture.reader_;
  host::Clock& clock = *capture.clock_;
  const std::uint64_t index = reader.delivered_frames;
  const host::SteadyTime deadline = audio_frame_deadline(reader.started_at, index, clock.steady_now());

  std::vector<float> samples(quenlo::AUDIO_FRAME_SAMPLES, 0.0f);
  for (;;) {
    if (capture.stopped_.load()) return host::make_error(errors::audio_capture_ended);
    if (quenlo::ring_available(reader.consumer) >= quenlo::AUDIO_FRAME_SAMPLES) {
      quenlo::ring_read(reader.consumer, samples.data(), quenlo::AUDIO_FRAME_SAMPLES);
      break;
    }
    // Less than a whole frame stays in the ring for a later frame; this one goes out silent.
    if (clock.steady_now() >= deadline) break;
    clock.sleep_for(AUDIO_POLL_STEP);
  }
  reader.delivered_frames = saturating_add(index, 1);
  return AudioFrame{std::move(samples), reader.delivered_frames, AUDIO_FRAME_FRAMES, audio_frame_timestamp_us(index)};
}

void stop_desktop_audio(AudioCapture& capture) {
  if (capture.stopped_.exchange(true)) return;
  std::lock_guard lock(capture.source_mutex_);
  capture.source_->stop();
  host::log::info("sound capture stopped");
}

}  // namespace pelora::desktop_audio
