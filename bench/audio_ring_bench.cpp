// The sound ring against Boost.Lockfree's spsc_queue, both with the ring's own capacity (7680,
// not a power of two), in the pattern the capture uses: packets of 480 stereo frames in, 20 ms
// frames of 1920 samples out. Each benchmark times both in the same iteration and reports the
// ring's time as a ratio to the queue's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "quenlo/audio_ring.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t packet_samples = 960;  // 480 stereo frames, 10 ms

struct Rings {
  quenlo::AudioRingHalves ring = quenlo::create_audio_ring(quenlo::AUDIO_RING_SAMPLES);
  boost::lockfree::spsc_queue<float> queue{quenlo::AUDIO_RING_SAMPLES};
  std::vector<float> packet = std::vector<float>(packet_samples, 0.25f);
  std::vector<float> frame = std::vector<float>(quenlo::AUDIO_FRAME_SAMPLES);
};

// One thread: two packets in, one frame out, as in 20 ms of capture with a reader that keeps up.
void BM_RingAgainstSpscQueueOneThread(benchmark::State& state) {
  Rings rings;
  Clock::duration ring_time{}, queue_time{};
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < 2; ++i) quenlo::ring_push(rings.ring.producer, rings.packet.data(), packet_samples, 0);
    quenlo::ring_read(rings.ring.consumer, rings.frame.data(), rings.frame.size());
    benchmark::DoNotOptimize(rings.frame.data());
    const auto middle = Clock::now();
    for (int i = 0; i < 2; ++i) rings.queue.push(rings.packet.data(), packet_samples);
    rings.queue.pop(rings.frame.data(), rings.frame.size());
    benchmark::DoNotOptimize(rings.frame.data());
    const auto end = Clock::now();
    ring_time += middle - start;
    queue_time += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * packet_samples * sizeof(float)));
  state.counters["ratio_to_spsc_queue"] =
      std::chrono::duration<double>(ring_time).count() / std::chrono::duration<double>(queue_time).count();
}
BENCHMARK(BM_RingAgainstSpscQueueOneThread)->UseManualTime();

// A writer and a reader on two threads moving `total` samples; the writer never waits (what does
// not fit is dropped, as the capture thread does), the reader takes whole frames.
template <typename Push, typename Read>
double two_thread_seconds(std::size_t total, Push push, Read read) {
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  std::thread writer([&] {
    std::vector<float> packet(packet_samples, 0.5f);
    for (std::size_t pushed = 0; pushed < total; pushed += packet_samples) push(packet.data(), packet_samples);
    done.store(true, std::memory_order_release);
  });
  std::vector<float> frame(quenlo::AUDIO_FRAME_SAMPLES);
  while (!done.load(std::memory_order_acquire)) {
    if (read(frame.data(), frame.size()) == 0) std::this_thread::yield();
  }
  writer.join();
  while (read(frame.data(), frame.size()) != 0) {
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_RingAgainstSpscQueueTwoThreads(benchmark::State& state) {
  constexpr std::size_t total = 4'800'000;  // 50 s of 48 kHz stereo
  double ring_seconds = 0, queue_seconds = 0;
  for (auto _ : state) {
    Rings rings;
    const double ring = two_thread_seconds(
        total, [&](const float* p, std::size_t n) { quenlo::ring_push(rings.ring.producer, p, n, 0); },
        [&](float* d, std::size_t n) { return quenlo::ring_read(rings.ring.consumer, d, n); });
    const double queue = two_thread_seconds(
        total, [&](const float* p, std::size_t n) { rings.queue.push(p, n); },
        [&](float* d, std::size_t n) { return rings.queue.pop(d, n); });
    ring_seconds += ring;
    queue_seconds += queue;
    state.SetIterationTime(ring);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total * sizeof(float)));
  state.counters["ratio_to_spsc_queue"] = ring_seconds / queue_seconds;
}
BENCHMARK(BM_RingAgainstSpscQueueTwoThreads)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
