// The capture frame path on the capture thread: what an accepted frame costs from the grabbed
// image to the queue (copy, alpha, scaling, queueing), against a plain memcpy of the same source
// frame in the same iteration; and what a skipped frame costs against one clock read.
//
// Arguments: source width, source height, target width, target height, worker threads (0: as
// many as the machine has). The 2-thread cases stand for the 2-core machine the capture must
// keep 60 frames per second on.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "desktop_capture/capture_frame_handler.hpp"
#include "host/clock.hpp"

namespace {

using namespace pelora::desktop_capture;
using Steady = std::chrono::steady_clock;

std::vector<std::uint8_t> screen_image(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
  std::uint32_t state = 12345;
  for (auto& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

void BM_AcceptedFrame(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const auto threads = static_cast<int>(state.range(4));
  const std::vector<std::uint8_t> image = screen_image(width, height);
  std::vector<std::uint8_t> copy(image.size(), 1);

  auto clock = std::make_shared<host::FakeClock>();
  auto queue = std::make_shared<FrameQueue>(clock);
  auto handler = create_capture_frame_handler(
      {queue, static_cast<std::uint32_t>(state.range(2)), static_cast<std::uint32_t>(state.range(3)), 60}, clock);
  // X11 grabs of depth 24 leave alpha undefined, so the handler fills it.
  MappedCaptureFrame frame(FrameSource{image.data(), image.size(), width, height, std::size_t{width} * 4, true});
  tbb::task_arena arena(threads > 0 ? threads : tbb::task_arena::automatic);

  Steady::duration baseline{};
  Steady::duration measured{};
  for (auto _ : state) {
    clock->advance(std::chrono::seconds(1));
    const auto start = Steady::now();
    std::memcpy(copy.data(), image.data(), image.size());
    benchmark::DoNotOptimize(copy.data());
    const auto middle = Steady::now();
    arena.execute([&] {
      if (!handle_capture_frame(*handler, frame)) std::abort();
    });
    {
      auto popped = pop_frame(*queue);  // the page's pump takes it; its buffer goes back for reuse
      benchmark::DoNotOptimize(popped->pixels.data());
    }
    const auto end = Steady::now();
    baseline += middle - start;
    measured += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(end - middle).count());
  }
  const double seconds = std::chrono::duration<double>(measured).count() / static_cast<double>(state.iterations());
  state.counters["ratio_to_memcpy"] =
      std::chrono::duration<double>(measured).count() / std::chrono::duration<double>(baseline).count();
  state.counters["frames_per_s"] = 1.0 / seconds;
}
BENCHMARK(BM_AcceptedFrame)
    ->ArgNames({"w", "h", "to_w", "to_h", "threads"})
    ->Args({3840, 2160, 1920, 1080, 0})
    ->Args({3840, 2160, 1920, 1080, 2})
    ->Args({2560, 1440, 1920, 1080, 0})
    ->Args({2560, 1440, 1920, 1080, 2})
    ->Args({1920, 1080, 1920, 1080, 0})
    ->Args({1920, 1080, 1920, 1080, 2})
    ->Args({3840, 2160, 3840, 2160, 0})
    ->Args({3840, 2160, 3840, 2160, 2})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A frame that comes before it is due: one clock read and a comparison. Timed in batches of a
// thousand, since one read is too short to time alone; the baseline batch reads the same clock as
// often.
void BM_SkippedFrame(benchmark::State& state) {
  constexpr int kBatch = 1000;
  auto clock = std::make_shared<host::SystemClock>();
  const std::vector<std::uint8_t> image = screen_image(64, 64);
  MappedCaptureFrame frame(FrameSource{image.data(), image.size(), 64, 64, 64 * 4, false});
  std::shared_ptr<FrameQueue> queue;
  std::unique_ptr<CaptureFrameHandler> handler;
  Steady::time_point accepted_at;
  auto start_capture = [&] {
    queue = std::make_shared<FrameQueue>(clock);
    handler = create_capture_frame_handler({queue, 1920, 1080, 1}, clock);
    if (!handle_capture_frame(*handler, frame)) std::abort();
    accepted_at = Steady::now();
  };
  start_capture();

  Steady::duration baseline{};
  Steady::duration measured{};
  for (auto _ : state) {
    // At 1 frame per second the next frame is due after a second: start over well before.
    if (Steady::now() - accepted_at > std::chrono::milliseconds(800)) {
      state.PauseTiming();
      start_capture();
      state.ResumeTiming();
    }
    const auto start = Steady::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(clock->steady_now());
    const auto middle = Steady::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!handle_capture_frame(*handler, frame)) std::abort();
    }
    const auto end = Steady::now();
    baseline += middle - start;
    measured += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(end - middle).count());
  }
  if (handler->sequence() != 1) state.SkipWithError("a frame was accepted while timing skipped ones");
  const double batches = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ns_per_skipped_frame"] = std::chrono::duration<double, std::nano>(measured).count() / batches;
  state.counters["ns_per_clock_read"] = std::chrono::duration<double, std::nano>(baseline).count() / batches;
  state.counters["ratio_to_clock_read"] =
      std::chrono::duration<double>(measured).count() / std::chrono::duration<double>(baseline).count();
}
BENCHMARK(BM_SkippedFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
