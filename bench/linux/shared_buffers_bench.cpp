// Shared buffers of BGRA frames (1920x1080 and 3840x2160), posted to a real WebKit page that
// reads and releases each one, against a plain memcpy of the same frame measured in the same
// run. Posts follow each other as fast as slots come free, as a capture's pump would at its
// fastest. Besides the rate it reports how long each post call holds the main thread (the copy
// into the slot runs elsewhere) and the web process's resident memory while it streams.
//   xvfb-run -a build/default/bench/linux/pelora_linux_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "shared_buffer_channel.hpp"
#include "support/web_processes.hpp"
#include "support/web_view_harness.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int FRAMES_PER_RUN = 600;
constexpr int WARM_UP_FRAMES = 60;  // slots and the page's buffers are made in these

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

std::vector<std::uint8_t> frame(std::size_t bytes) {
  std::vector<std::uint8_t> pixels(bytes);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 31);
  return pixels;
}

// The baseline: copies of the same frame per second, measured right beside the frames posted.
double memcpy_per_second(const std::vector<std::uint8_t>& from) {
  std::vector<std::uint8_t> to(from.size());
  std::memcpy(to.data(), from.data(), from.size());  // the first touch of fresh pages is not a copy
  constexpr int rounds = 100;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  return rounds / took.count();
}

// Resident bytes of the web processes this process started.
std::size_t web_process_resident_bytes() {
  std::size_t resident = 0;
  for (pid_t pid : pelora::testing::own_web_processes()) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) resident += std::stoull(line.substr(6)) * 1024;
    }
  }
  return resident;
}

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

ReaderPage& reader_page() {
  static auto* page = new ReaderPage;  // kept to the end: GTK objects are not torn down at exit
  return *page;
}

constexpr double MIB = 1024.0 * 1024.0;

// Frames per second that reach the page's listener, and their ratio to memcpy of a frame.
void BM_SharedBufferFrameToPage(benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  const auto frame_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  auto& page = reader_page();
  if (!page.ready) {
    state.SkipWithError("the page or its shared-buffer receiver did not start");
    return;
  }
  auto& channel = page.channel;
  auto& harness = page.harness;
  const std::string kind = "pelora.desktop-capture.video-frame";
  const std::size_t free_at_rest = channel.pool().free_slots(kind);
  auto received_before = harness.eval_json("window.count");
  auto pixels = std::make_shared<const host::Bytes>(frame(frame_bytes));
  std::uint64_t sequence = 0;
  std::uint64_t outcomes = 0;
  std::string failure;
  std::chrono::steady_clock::duration posting{};
  std::size_t resident_start = 0, resident_max = 0;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string header = R"({"captureSessionId":"bench","format":"BGRA","height":)" + std::to_string(height) +
                         R"(,"kind":"pelora.desktop-capture.video-frame","sequence":)" + std::to_string(++sequence) +
                         R"(,"timestampUs":0,"width":)" + std::to_string(width) + "}";
    // Every slot is being copied or is with the page: wait for the next one to come free.
    while (channel.pool().free_slots(kind) == 0) g_main_context_iteration(nullptr, TRUE);
    auto post_started = std::chrono::steady_clock::now();
    channel.post(pixels, std::move(header), [&](host::Result<void> posted) {
      ++outcomes;
      if (!posted.ok() && failure.empty()) failure = posted.message();
    });
    posting += std::chrono::steady_clock::now() - post_started;
    if (!failure.empty()) break;
    if (sequence == WARM_UP_FRAMES) resident_start = web_process_resident_bytes();
    if (sequence > WARM_UP_FRAMES && sequence % 20 == 0) resident_max = std::max(resident_max, web_process_resident_bytes());
  }
  // Counted as received only once the page has given every buffer back.
  bool drained = pelora::testing::run_until(
      [&] { return outcomes == sequence && channel.pool().free_slots(kind) == free_at_rest; }, 20s);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  auto count = harness.eval_json("window.count");
  if (!failure.empty() || !drained || !count || !received_before ||
      std::stoull(*count) - std::stoull(*received_before) != sequence) {
    state.SkipWithError(("not every frame reached the page: " + failure).c_str());
    return;
  }
  std::size_t resident_end = web_process_resident_bytes();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_bytes));
  double frames_per_second = static_cast<double>(state.iterations()) / took.count();
  state.counters["frames_per_s"] = frames_per_second;
  double baseline = memcpy_per_second(*pixels);
  state.counters["memcpy_per_s"] = baseline;
  state.counters["vs_memcpy"] = frames_per_second / baseline;
  state.counters["post_ms"] =
      std::chrono::duration<double, std::milli>(posting).count() / static_cast<double>(state.iterations());
  state.counters["web_rss_start_MiB"] = static_cast<double>(resident_start) / MIB;
  state.counters["web_rss_max_MiB"] = static_cast<double>(std::max(resident_max, resident_end)) / MIB;
  state.counters["web_rss_end_MiB"] = static_cast<double>(resident_end) / MIB;
}
BENCHMARK(BM_SharedBufferFrameToPage)
    ->ArgNames({"width", "height"})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Iterations(FRAMES_PER_RUN)
    ->UseRealTime();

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
