#pragma once
// The sound half of a capture session: a loopback source started into a new ring, handed out as
// 20 ms frames of 48 kHz stereo on a schedule fixed at the start. A frame of captured sound goes
// out as soon as the ring holds one; when a frame is due and the ring does not, a silent frame
// goes out in its place, so the page hears a steady stream whatever the capture thread does.
//
// Threads: start on the thread that opens the session (it blocks until the capture thread is
// ready), next_audio_frame on a blocking-pool thread (it waits), stop on any other thread. The
// reader and source mutexes are never held together, so a stop never waits for a pending read.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "desktop_audio/audio_target.hpp"
#include "host/clock.hpp"
#include "host/result.hpp"
#include "quenlo/audio_ring.hpp"
#include "quenlo/audio_source.hpp"

namespace pelora::desktop_audio {

inline constexpr std::uint32_t AUDIO_SAMPLE_RATE = 48000;
inline constexpr std::uint16_t AUDIO_CHANNELS = 2;
inline constexpr std::uint64_t AUDIO_FRAME_FRAMES = 960;
inline constexpr std::chrono::nanoseconds AUDIO_FRAME_DURATION{20'000'000};
inline constexpr std::chrono::nanoseconds AUDIO_POLL_STEP{2'000'000};

struct AudioFrame {
  std::vector<float> samples;  // quenlo::AUDIO_FRAME_SAMPLES, interleaved left, right
  std::uint64_t sequence = 0;  // frames handed out so far, this one included: 1 for the first
  std::uint64_t frames = AUDIO_FRAME_FRAMES;
  std::uint64_t timestamp_us = 0;  // index from 0 × 20000
};

// Shared by the capture session and every next_audio_frame in flight; the last holder destroys it,
// which stops the source.
class AudioCapture {
 public:
  AudioCapture(quenlo::AudioRingConsumer consumer, std::unique_ptr<quenlo::AudioSource> source,
               std::shared_ptr<host::Clock> clock, host::SteadyTime started_at);
  ~AudioCapture();
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

 private:
  friend host::Result<AudioFrame> next_audio_frame(AudioCapture& capture);
  friend void stop_desktop_audio(AudioCapture& capture);

  struct Reader {
    quenlo::AudioRingConsumer consumer;
    std::uint64_t delivered_frames = 0;
    host::SteadyTime started_at;
  };

  const std::shared_ptr<host::Clock> clock_;
  std::mutex reader_mutex_;
  Reader reader_;
  std::mutex source_mutex_;
  std::unique_ptr<quenlo::AudioSource> source_;
  std::atomic<bool> stopped_{false};
};

// Opens the target's sound: all but this program's own process tree for System, the process tree
// of the pid for Process. Fails with "audio_format_unsupported:<rate>:<channels>" or
// "audio_capture_start_failed:<the sound layer's text>" ("...:unsupported" without a sound layer).
host::Result<std::shared_ptr<AudioCapture>> start_desktop_audio(const AudioTarget& target,
                                                                const quenlo::LoopbackEnvironment& environment);

// The same for a source already built (start_desktop_audio's steps after choosing the source).
host::Result<std::shared_ptr<AudioCapture>> start_audio_capture(std::unique_ptr<quenlo::AudioSource> source,
                                                                std::shared_ptr<host::Clock> clock);

// The next frame: real sound as soon as the ring holds a whole frame, silence once the frame is
// due. Fails with "audio_capture_ended" after a stop, also while waiting (noticed within a poll
// step of 2 ms). Concurrent calls are served one after the other.
host::Result<AudioFrame> next_audio_frame(AudioCapture& capture);

// Stops the source and waits for its capture thread; only the first call acts.
void stop_desktop_audio(AudioCapture& capture);

// Frame `index` is due 40 ms + index × 20 ms after the start (the multiplier index + 2 capped at
// 2^32 - 1); `now` when that lies beyond the clock's range.
host::SteadyTime audio_frame_deadline(host::SteadyTime started_at, std::uint64_t index, host::SteadyTime now);
// index × 20000, saturating.
std::uint64_t audio_frame_timestamp_us(std::uint64_t index);

}  // namespace pelora::desktop_audio
