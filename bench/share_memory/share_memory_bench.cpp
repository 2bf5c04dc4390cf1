// The memory a 32 MiB share takes beyond its request body, from the page's call to the written
// file and the "opened" answer, against the baseline of one plain copy of the body measured in
// the same run. Every allocation of the process is counted, so the figure includes the command
// channel, the blocking pool, the outbox and the file stream.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "desktop_share/desktop_share.hpp"
#include "lib/windows.hpp"
#include "support/sim_program.hpp"

namespace {
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted(std::size_t size) {
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (!pointer) throw std::bad_alloc();
  auto now = live_bytes.fetch_add(malloc_usable_size(pointer)) + malloc_usable_size(pointer);
  auto peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return pointer;
}

void uncounted(void* pointer) {
  if (!pointer) return;
  live_bytes.fetch_sub(malloc_usable_size(pointer));
  std::free(pointer);
}

// The bytes allocated at the highest point while `work` ran, above what was live before it.
template <typename F>
std::size_t peak_during(F&& work) {
  auto before = live_bytes.load();
  peak_bytes.store(before);
  work();
  return peak_bytes.load() - before;
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* pointer) noexcept { uncounted(pointer); }
void operator delete[](void* pointer) noexcept { uncounted(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { uncounted(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { uncounted(pointer); }

namespace {
constexpr std::size_t body_size = pelora::desktop_share::SHARE_MAX_BYTES;

void BM_ShareOfThirtyTwoMebibytesAgainstOneCopy(benchmark::State& state) {
  pelora::testing::SimProgram program;
  if (!program.start().ok()) return state.SkipWithError("the program did not start");
  auto handle = program.handle();
  if (!pelora::create_main_window(handle).ok()) return state.SkipWithError("no main window");
  auto main = program.backend->window("main");
  auto outbox = program.root / "LocalAppData";
  double share_peak = 0, copy_peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(outbox);
    host::Bytes body(body_size, 'x');
    copy_peak += static_cast<double>(peak_during([&] {
      host::Bytes copy = body;
      benchmark::DoNotOptimize(copy.data());
    }));
    state.ResumeTiming();
    bool opened = false;
    share_peak += static_cast<double>(peak_during([&] {
      auto answer = main->invoke_raw("desktop_share_file", std::move(body), {{"x-pelora-file-name", "YmlnLmJpbg=="}});
      // The answer comes from a runtime worker: run the main thread's tasks until it is there.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!answer->done() && std::chrono::steady_clock::now() < deadline) {
        program.backend->pump();
        answer->wait(std::chrono::milliseconds(1));
      }
      opened = answer->done() && answer->ok();
    }));
    if (!opened) return state.SkipWithError("the share was not opened");
  }
  auto iterations = static_cast<double>(state.iterations());
  state.counters["share_peak_over_body"] = share_peak / iterations / body_size;
  state.counters["copy_peak_over_body"] = copy_peak / iterations / body_size;
  state.counters["ratio_to_one_copy"] = share_peak / copy_peak;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
}
BENCHMARK(BM_ShareOfThirtyTwoMebibytesAgainstOneCopy)->Iterations(4)->Unit(benchmark::kMillisecond);
}  // namespace
