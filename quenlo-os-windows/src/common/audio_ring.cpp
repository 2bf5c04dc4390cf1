#include "quenlo/audio_ring.hpp"

#include <algorithm>
#include <chrono>

namespace quenlo {

// Positions run over twice the capacity, so that a full ring (written - read = capacity) and an
// empty one (equal positions) differ without a spare slot, and neither the capacity needs
// rounding to a power of two nor a position a division to find its slot.
class AudioRing {
 public:
  explicit AudioRing(std::size_t capacity) : capacity(capacity), slots(new float[capacity]()) {}

  std::size_t stored(std::size_t written, std::size_t read) const {
    return written >= read ? written - read : written + 2 * capacity - read;
  }
  std::size_t advanced(std::size_t position, std::size_t count) const {
    const std::size_t next = position + count;
    return next >= 2 * capacity ? next - 2 * capacity : next;
  }
  std::size_t slot(std::size_t position) const { return position >= capacity ? position - capacity : position; }

  const std::size_t capacity;
  const std::unique_ptr<float[]> slots;
  // Each position on its own cache line: the two sides write them from different cores.
  alignas(64) std::atomic<std::size_t> written{0};
  alignas(64) std::atomic<std::size_t> read{0};
  alignas(64) std::atomic<std::uint64_t> dropped{0};
};

AudioRingHalves create_audio_ring(std::size_t capacity) {
  auto ring = std::make_shared<AudioRing>(std::max<std::size_t>(capacity, 1));
  return AudioRingHalves{AudioRingProducer(ring), AudioRingConsumer(ring)};
}

std::size_t ring_push(AudioRingProducer& producer, const float* samples, std::size_t count, std::uint64_t) {
  if (count == 0) return 0;
  AudioRing& ring = *producer.ring_;
  const std::size_t written = ring.written.load(std::memory_order_relaxed);
  const std::size_t read = ring.read.load(std::memory_order_acquire);
  const std::size_t free = ring.capacity - ring.stored(written, read);
  const std::size_t n = std::min(count, free);
  if (n != 0) {
    const std::size_t start = ring.slot(written);
    const std::size_t first = std::min(n, ring.capacity - start);
    std::copy_n(samples, first, ring.slots.get() + start);
    std::copy_n(samples + first, n - first, ring.slots.get());
    ring.written.store(ring.advanced(written, n), std::memory_order_release);
  }
  if (count > free) ring.dropped.fetch_add(count - free);
  return n;
}

std::size_t ring_read(AudioRingConsumer& consumer, float* destination, std::size_t count) {
  AudioRing& ring = *consumer.ring_;
  const std::size_t read = ring.read.load(std::memory_order_relaxed);
  const std::size_t written = ring.written.load(std::memory_order_acquire);
  const std::size_t n = std::min(count, ring.stored(written, read));
  if (n == 0) return 0;
  const std::size_t start = ring.slot(read);
  const std::size_t first = std::min(n, ring.capacity - start);
  std::copy_n(ring.slots.get() + start, first, destination);
  std::copy_n(ring.slots.get(), n - first, destination + first);
  ring.read.store(ring.advanced(read, n), std::memory_order_release);
  return n;
}

std::size_t ring_available(const AudioRingConsumer& consumer) {
  const AudioRing& ring = *consumer.ring_;
  const std::size_t written = ring.written.load(std::memory_order_acquire);
  return ring.stored(written, ring.read.load(std::memory_order_relaxed));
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
