#pragma once
// The sample ring between the capture thread (its one writer) and the reader of 20 ms frames (its
// one reader). The writer is the real-time side: it never waits, never allocates, and when the
// reader has fallen behind it discards the newest samples that do not fit and counts them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace quenlo {

// 80 ms of 48 kHz stereo: four frames.
inline constexpr std::size_t AUDIO_RING_SAMPLES = 7680;
// One 20 ms frame of 48 kHz stereo: 960 sample frames of two channels.
inline constexpr std::size_t AUDIO_FRAME_SAMPLES = 1920;

class AudioRing;

// The writing half; one thread at a time.
class AudioRingProducer {
 public:
  explicit AudioRingProducer(std::shared_ptr<AudioRing> ring) : ring_(std::move(ring)) {}
  AudioRingProducer(AudioRingProducer&&) noexcept = default;
  AudioRingProducer& operator=(AudioRingProducer&&) noexcept = default;
  AudioRingProducer(const AudioRingProducer&) = delete;
  AudioRingProducer& operator=(const AudioRingProducer&) = delete;

 private:
  friend std::size_t ring_push(AudioRingProducer&, const float*, std::size_t, std::uint64_t);
  friend std::size_t ring_capacity(const AudioRingProducer&);
  friend std::uint64_t dropped_samples(const AudioRingProducer&);
  std::shared_ptr<AudioRing> ring_;
};

// The reading half; one thread at a time.
class AudioRingConsumer {
 public:
  explicit AudioRingConsumer(std::shared_ptr<AudioRing> ring) : ring_(std::move(ring)) {}
  AudioRingConsumer(AudioRingConsumer&&) noexcept = default;
  AudioRingConsumer& operator=(AudioRingConsumer&&) noexcept = default;
  AudioRingConsumer(const AudioRingConsumer&) = delete;
  AudioRingConsumer& operator=(const AudioRingConsumer&) = delete;

 private:
  friend std::size_t ring_read(AudioRingConsumer&, float*, std::size_t);
  friend std::size_t ring_available(const AudioRingConsumer&);
  friend std::size_t ring_capacity(const AudioRingConsumer&);
  friend std::uint64_t dropped_samples(const AudioRingConsumer&);
  std::shared_ptr<AudioRing> ring_;
};

struct AudioRingHalves {
  AudioRingProducer producer;
  AudioRingConsumer consumer;
};

// A ring of exactly `capacity` slots (0 becomes 1), allocated here once.
AudioRingHalves create_audio_ring(std::size_t capacity);

// Stores the longest prefix of the block that fits and discards the rest, counting it; returns how
// many samples were stored. The capture time is the caller's stamp (monotonic_ns); frames take
// their time from their index, so it is not kept.
std::size_t ring_push(AudioRingProducer& producer, const float* samples, std::size_t count,
                      std::uint64_t capture_time_ns);
// Copies up to `count` of the oldest samples to `destination`; returns how many.
std::size_t ring_read(AudioRingConsumer& consumer, float* destination, std::size_t count);
// Samples written and not yet read.
std::size_t ring_available(const AudioRingConsumer& consumer);

std::size_t ring_capacity(const AudioRingProducer& producer);
std::size_t ring_capacity(const AudioRingConsumer& consumer);
// Samples the writer has discarded since the ring was made (for tests and diagnostics).
std::uint64_t dropped_samples(const AudioRingProducer& producer);
std::uint64_t dropped_samples(const AudioRingConsumer& consumer);

// Nanoseconds since the sound layer's start instant (its first call in the process); never
// decreases.
std::uint64_t monotonic_ns();

}  // namespace quenlo
