// One sound capture on a real sound server (PipeWire, started here with a null sink and a tone
// from another process), read as the page reads it: 20 ms chunks from next_audio_frame for 10 s.
// Reports the error of the chunk intervals against the 20 ms schedule (p50, p99) and the CPU the
// process spent, beside the same reader over a source that never delivers, whose chunks come from
// the schedule's deadlines alone (the machine's own timer jitter), measured in the same run.
//   build/default/bench/linux/pelora_sound_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "desktop_audio/desktop_audio.hpp"
#include "platform/linux/linux_forms.hpp"
#include "support/sound_test_support.hpp"
#include "support/test_sound_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pelora::desktop_audio;

constexpr int CHUNKS = 500;  // 10 s

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Reading {
  double p50_ms = 0;
  double p99_ms = 0;
  double cpu_percent = 0;
};

Reading read_chunks(AudioCapture& capture) {
  std::vector<double> errors;
  const double cpu_before = cpu_seconds();
  auto previous = std::chrono::steady_clock::now();
  const auto started = previous;
  for (int i = 0; i < CHUNKS; ++i) {
    if (!next_audio_frame(capture)) break;
    const auto now = std::chrono::steady_clock::now();
    // The first two chunks carry the schedule's 40 ms head start.
    if (i >= 2) errors.push_back(std::abs(std::chrono::duration<double, std::milli>(now - previous).count() - 20.0));
    previous = now;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Reading reading;
  if (errors.empty()) return reading;
  std::sort(errors.begin(), errors.end());
  reading.p50_ms = errors[errors.size() / 2];
  reading.p99_ms = errors[errors.size() * 99 / 100];
  reading.cpu_percent = 100.0 * (cpu_seconds() - cpu_before) / wall;
  return reading;
}

void BM_SoundCaptureJitterAndCpu(benchmark::State& state) {
  std::string why;
  auto server = sound_server_test::TestSoundServer::start(sound_server_test::TestSoundServer::Kind::PipeWire, why);
  if (!server) {
    state.SkipWithError(why.c_str());
    return;
  }
  server->play_detached_tone(440);
  server->wait_for_playing_streams(1);
  auto clock = std::make_shared<host::SystemClock>();
  const quenlo::LoopbackEnvironment environment{platform::linux_forms::pulse_sound_capture(server->address()), clock};
  for (auto _ : state) {
    auto real = start_desktop_audio(AudioTarget::system(), environment);
    if (!real) {
      state.SkipWithError(real.message().c_str());
      return;
    }
    const Reading captured = read_chunks(**real);
    stop_desktop_audio(**real);
    // A source whose capture thread never delivers: every chunk is a silent one at its deadline.
    std::optional<quenlo::AudioRingProducer> never_written;
    auto silent = start_audio_capture(std::make_unique<sound_test::RingSource>(never_written), clock);
    const Reading baseline = read_chunks(**silent);
    state.counters["p50_error_ms"] = captured.p50_ms;
    state.counters["p99_error_ms"] = captured.p99_ms;
    state.counters["cpu_percent"] = captured.cpu_percent;
    state.counters["baseline_p99_error_ms"] = baseline.p99_ms;
    state.counters["baseline_cpu_percent"] = baseline.cpu_percent;
    state.counters["p99_ratio"] = baseline.p99_ms > 0 ? captured.p99_ms / baseline.p99_ms : 0;
  }
}
BENCHMARK(BM_SoundCaptureJitterAndCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
