// Shared buffers of 1920x1080 BGRA frames, posted to a real WebKit page that reads and releases
// each one, against a plain memcpy of the same frame measured in the same run.
//   xvfb-run -a build/bench/linux/pelora_linux_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared_buffer_channel.hpp"
#include "support/web_view_harness.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t FRAME_BYTES = 1920 * 1080 * 4;

constexpr const char* READER_PAGE = R"(<!doctype html><script>
window.count = 0;
window.check = 0;
chrome.webview.addEventListener('sharedbufferreceived', (event) => {
  const buffer = event.getBuffer();
  const pixels = new Uint8Array(buffer);
  check = (check + pixels[0] + pixels[pixels.length >> 1] + pixels[pixels.length - 1]) | 0;
  count++;
  chrome.webview.releaseBuffer(buffer);
});
</script>)";

std::vector<std::uint8_t> frame() {
  std::vector<std::uint8_t> pixels(FRAME_BYTES);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 31);
  return pixels;
}

// The baseline: copies of the same frame per second, measured right beside the frames posted.
double memcpy_per_second(const std::vector<std::uint8_t>& from) {
  static std::vector<std::uint8_t> to(FRAME_BYTES);
  std::memcpy(to.data(), from.data(), FRAME_BYTES);  // the first touch of fresh pages is not a copy
  constexpr int rounds = 300;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::memcpy(to.data(), from.data(), FRAME_BYTES);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  return rounds / took.count();
}

void BM_Memcpy1080pFrame(benchmark::State& state) {
  auto from = frame();
  std::vector<std::uint8_t> to(FRAME_BYTES);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), FRAME_BYTES);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FRAME_BYTES));
}
BENCHMARK(BM_Memcpy1080pFrame)->UseRealTime();

// One page for every run of the benchmark: starting a web process is not what is measured.
struct ReaderPage {
  pelora::testing::WebViewHarness harness{[](WebKitWebContext* context) {
    host::gtk::install_shared_buffer_receiver(context, host::gtk::shared_buffer_extension_directory());
  }};
  host::gtk::WebKitSharedBufferChannel channel{harness.view()};
  bool ready = harness.load_html(READER_PAGE) &&
               pelora::testing::run_until(
                   [&] { return channel.pool().receiver() == host::gtk::SharedBufferPool::Receiver::Ready; }, 10s);
};

// Frames per second that reach the page's listener, and their ratio to memcpy of a frame.
void BM_SharedBuffer1080pFrameToPage(benchmark::State& state) {
  static auto* page = new ReaderPage;  // kept to the end: GTK objects are not torn down at exit
  if (!page->ready) {
    state.SkipWithError("the page or its shared-buffer receiver did not start");
    return;
  }
  auto& channel = page->channel;
  auto& harness = page->harness;
  auto received_before = harness.eval_json("window.count");
  auto pixels = frame();
  std::uint64_t sequence = 0;
  std::string failure;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string header = R"({"captureSessionId":"bench","format":"BGRA","height":1080,"kind":"pelora.desktop-capture.video-frame","sequence":)" +
                         std::to_string(++sequence) + R"(,"timestampUs":0,"width":1920})";
    for (;;) {
      auto posted = channel.post(pixels, header);
      if (posted.ok()) break;
      if (posted.message().rfind(host::gtk::SHARED_BUFFER_POOL_EXHAUSTED, 0) != 0) {
        failure = posted.message();
        break;
      }
      // Every slot is with the page: wait for its next release.
      g_main_context_iteration(nullptr, TRUE);
    }
    if (!failure.empty()) break;
  }
  // Counted as received only once the page has given every buffer back.
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  bool drained = pelora::testing::run_until([&] { return channel.pool().free_slots() == host::gtk::SHARED_BUFFER_SLOT_COUNT; }, 10s);
  auto count = harness.eval_json("window.count");
  if (!failure.empty() || !drained || !count || !received_before ||
      std::stoull(*count) - std::stoull(*received_before) != sequence) {
    state.SkipWithError(("not every frame reached the page: " + failure).c_str());
    return;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FRAME_BYTES));
  double frames_per_second = static_cast<double>(state.iterations()) / took.count();
  state.counters["frames_per_s"] = frames_per_second;
  double baseline = memcpy_per_second(pixels);
  state.counters["memcpy_per_s"] = baseline;
  state.counters["vs_memcpy"] = frames_per_second / baseline;
}
BENCHMARK(BM_SharedBuffer1080pFrameToPage)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  if (!pelora::testing::open_display()) {
    std::printf("pelora_linux_bench: no display, nothing measured (run it under xvfb-run)\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
