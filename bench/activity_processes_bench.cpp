// The activity walk over the real /proc against `ps -e -o pid,lstart,comm` (which reads the same
// facts) in the same iteration, with a fresh cache and with a warm one; and over a simulated
// 2,000-process table, cold and cached. Ratios below 1 mean the walk is faster than ps.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "host/clock.hpp"
#include "lib/activity_processes.hpp"
#include "platform/sim/sim_processes.hpp"
#ifdef __linux__
#include "platform/linux/linux_forms.hpp"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// No Steam anywhere: the walk's own cost, not the disks'.
class NoSteam final : public pelora::SteamLibraryFiles {
 public:
  std::optional<std::string> environment(const std::string&) const override { return std::nullopt; }
  bool is_folder(const std::filesystem::path&) const override { return false; }
  std::optional<std::vector<platform::FolderEntry>> list_folder(const std::filesystem::path&) const override { return {}; }
  std::optional<std::string> read_file(const std::filesystem::path&, std::size_t) const override { return {}; }
};

std::size_t run_ps() {
  FILE* ps = ::popen("ps -e -o pid,lstart,comm", "r");
  if (!ps) return 0;
  char buffer[65536];
  std::size_t total = 0;
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, ps)) total += n;
  ::pclose(ps);
  return total;
}

#ifdef __linux__
void BM_ActivityWalkOverProcAgainstPs(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  auto processes = platform::linux_forms::procfs_processes();
  NoSteam steam;
  host::SystemClock clock;
  pelora::ActivityCache cache;
  Clock::duration walk_time{}, ps_time{};
  std::size_t listed = 0;
  for (auto _ : state) {
    if (!warm) cache.processes.clear();
    const auto start = Clock::now();
    listed = pelora::sorted_activity_processes(cache, *processes, steam, clock).size();
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(run_ps());
    const auto end = Clock::now();
    walk_time += middle - start;
    ps_time += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
  }
  state.counters["processes"] = static_cast<double>(listed);
  state.counters["ratio_to_ps"] =
      std::chrono::duration<double>(walk_time).count() / std::chrono::duration<double>(ps_time).count();
}
BENCHMARK(BM_ActivityWalkOverProcAgainstPs)->Arg(0)->Arg(1)->ArgName("warm")->UseManualTime()->Iterations(30);
#endif

// 2,000 processes and 50 installed games; the cached walk against the cold one in the same
// iteration.
void BM_ActivityWalkSimulated2000(benchmark::State& state) {
  platform::sim::SimProcesses processes;
  std::vector<platform::sim::SimProcess> table;
  const auto started = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  for (std::uint32_t pid = 1; pid <= 2000; ++pid)
    table.push_back({pid, "process-" + std::to_string(pid * 7919 % 2000) + ".exe",
                     "/opt/programs/" + std::to_string(pid) + "/run.exe", started});
  processes.set(std::move(table));
  NoSteam steam;
  host::FakeClock clock;
  Clock::duration cold_time{}, cached_time{};
  std::vector<pelora::SteamGame> games;
  for (int id = 1; id <= 50; ++id)
    games.push_back({std::to_string(id), "Game " + std::to_string(id), "/opt/programs/" + std::to_string(id * 40)});
  for (auto _ : state) {
    pelora::ActivityCache cache;
    cache.steam_games = games;
    cache.last_steam_scan = clock.steady_now();
    const auto start = Clock::now();
    benchmark::DoNotOptimize(pelora::sorted_activity_processes(cache, processes, steam, clock));
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(pelora::sorted_activity_processes(cache, processes, steam, clock));
    const auto end = Clock::now();
    cold_time += middle - start;
    cached_time += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(end - middle).count());
  }
  state.counters["cached_ratio_to_cold"] =
      std::chrono::duration<double>(cached_time).count() / std::chrono::duration<double>(cold_time).count();
}
BENCHMARK(BM_ActivityWalkSimulated2000)->UseManualTime();

}  // namespace
