#include "quenlo/audio_ring.hpp"

#include <algorithm>
#include <chrono>

namespace quenlo {

// Positions count samples since creation and never wrap in practice (2^64 samples is millions of
// years of sound), so stored = written - read holds without a full/empty ambiguity and the
// capacity needs no rounding to a power of two.
class AudioRing {
 public:
  explicit AudioRing(std::size_t capacity) : capacity(capacity), slots(new float[capacity]()) {}

  const std::size_t capacity;
  const std::unique_ptr<float[]> slots;
  // Each position on its own cache line: the two sides write them from different cores.
  alignas(64) std::atomic<std::uint64_t> written{0};
  alignas(64) std::atomic<std::uint64_t> read{0};
  alignas(64) std::atomic<std::uint64_t> dropped{0};
};

AudioRingHalves create_audio_ring(std::size_t capacity) {
  auto ring = std::make_shared<AudioRing>(std::max<std::size_t>(capacity, 1));
  return AudioRingHalves{AudioRingProducer(ring), AudioRingConsumer(ring)};
}

std::size_t ring_push(AudioRingProducer& producer, const float* samples, std::size_t count, std::uint64_t) {
  if (count == 0) return 0;
  AudioRing& ring = *producer.ring_;
  const std::uint64_t written = ring.written.load(std::memory_order_relaxed);
  const std::uint64_t read = ring.read.load(std::memory_order_acquire);
  const std::size_t free = ring.capacity - static_cast<std::size_t>(written - read);
  const std::size_t n = std::min(count, free);
  if (n != 0) {
    const std::size_t start = static_cast<std::size_t>(written % ring.capacity);
    const std::size_t first = std::min(n, ring.capacity - start);
    std::copy_n(samples, first, ring.slots.get() + start);
    std::copy_n(samples + first, n - first, ring.slots.get());
    ring.written.store(written + n, std::memory_order_release);
  }
  if (count > free) ring.dropped.fetch_add(count - free);
  return n;
}

std::size_t ring_read(AudioRingConsumer& consumer, float* destination, std::size_t count) {
  AudioRing& ring = *consumer.ring_;
  const std::uint64_t read = ring.read.load(std::memory_order_relaxed);
  const std::uint64_t written = ring.written.load(std::memory_order_acquire);
  const std::size_t n = std::min(count, static_cast<std::size_t>(written - read));
  if (n == 0) return 0;
  const std::size_t start = static_cast<std::size_t>(read % ring.capacity);
  const std::size_t first = std::min(n, ring.capacity - start);
  std::copy_n(ring.slots.get() + start, first, destination);
  std::copy_n(ring.slots.get(), n - first, destination + first);
  ring.read.store(read + n, std::memory_order_release);
  return n;
}

std::size_t ring_available(const AudioRingConsumer& consumer) {
  const AudioRing& ring = *consumer.ring_;
  const std::uint64_t written = ring.written.load(std::memory_order_acquire);
  return static_cast<std::size_t>(written - ring.read.load(std::memory_order_relaxed));
}

std::size_t ring_capacity(const AudioRingProducer& producer) { return producer.ring_->capacity; }
std::size_t ring_capacity(const AudioRingConsumer& consumer) { return consumer.ring_->capacity; }
std::uint64_t dropped_samples(const AudioRingProducer& producer) { return producer.ring_->dropped.load(); }
std::uint64_t dropped_samples(const AudioRingConsumer& consumer) { return consumer.ring_->dropped.load(); }

std::uint64_t monotonic_ns() {
  // A function-local static is initialised exactly once, also when threads race to the first call.
  static const auto start = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

}  // namespace quenlo
