// The activity list on the simulated process table with a fake clock: which names are listed,
// the order and the cap, the records, and what the cache keeps between walks.
#include <gtest/gtest.h>

#include <thread>

#include "lib/activity_processes.hpp"
#include "platform/sim/sim_processes.hpp"
#include "support/steam_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using platform::sim::SimProcess;
using pelora::testing::make_library;
using pelora::testing::manifest;

// Goes through a double so that tests can write fractions and times before 1970; the cast to the
// clock's own tick cuts off what is finer.
std::chrono::system_clock::time_point unix_time(double seconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
}

// Defaults to no path, hence no game, and a fixed valid start, so a test spells out just the facts
// it is about.
SimProcess process(std::uint32_t pid, std::string name, std::optional<std::filesystem::path> path = std::nullopt,
                   std::optional<std::chrono::system_clock::time_point> started = unix_time(1'700'000'000)) {
  return SimProcess{pid, std::move(name), std::move(path), started};
}

// The cache outlives a single walk but not a test, as the fixture is built anew for each one. Time
// moves only when a test advances the fake clock, which makes the age limits exact.
struct ActivityList : ::testing::Test {
  pelora::ActivityCache cache;
  platform::sim::SimProcesses processes;
  pelora::testing::TemporaryFolder temp;
  pelora::testing::FixtureSteamFiles steam;
  host::FakeClock clock;
  std::filesystem::path common;

  // Steam is found through the ProgramFiles variable, which points into the temporary folder. The
  // game's folder is the manifest's third value, "dota 2 beta", not its title "Dota 2".
  void SetUp() override {
    steam.variables = {{"ProgramFiles", temp.path.string()}};
    make_library(temp.path / "Steam", {{"appmanifest_570.acf", manifest("570", "Dota 2", "dota 2 beta")}});
    common = temp.path / "Steam" / "steamapps" / "common" / "dota 2 beta";
  }

  // Every call works on the same cache, so the results of a second walk depend on what the first
  // one left there.
  std::vector<pelora::ActivityProcess> walk() {
    return pelora::sorted_activity_processes(cache, processes, steam, clock);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& p : walk()) out.push_back(p.executable_name);
    return out;
  }
};

TEST_F(ActivityList, NamesThatAreListedAndNamesThatAreNot) {
  // Names are trimmed, U+3000 included, and cut at the first zero byte; the explicit length 12
  // keeps "\0rest" in the input. Refused are names over 260 characters, empty ones, those with a
  // colon, slash or backslash, control characters, and invalid UTF-8 such as the encoded surrogate
  // ED A0 80.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  game.exe  ", "game.exe"},
      {"\xE3\x80\x80wide.exe\t", "wide.exe"},
      {std::string("cut.exe\0rest", 12), "cut.exe"},
      {std::string(260, 'n'), std::string(260, 'n')},
      {std::string(261, 'n'), std::nullopt},
      {std::string(4096, 'n'), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"c:drive.exe", std::nullopt},
      {"dir/name", std::nullopt},
      {"dir\\name", std::nullopt},
      {"bell\x07.exe", std::nullopt},
      {"del\x7f.exe", std::nullopt},
      {"c1\xC2\x85.exe", std::nullopt},  // U+0085
      {"latin\xC2\xA0ok.exe", "latin\xC2\xA0ok.exe"},  // U+00A0 inside is kept
      {"bad\xff.exe", std::nullopt},
      {"\xED\xA0\x80surrogate.exe", std::nullopt},
  };
  std::uint32_t pid = 100;
  for (const auto& [name, expected] : cases) {
    // A new pid for each case keeps an entry cached by an earlier case from answering for this
    // one.
    processes.set({process(++pid, name)});
    auto listed = walk();
    if (expected) {
      ASSERT_EQ(listed.size(), 1u) << name;
      EXPECT_EQ(listed[0].executable_name, *expected);
      EXPECT_TRUE(cache.processes.contains(pid));
    } else {
      EXPECT_TRUE(listed.empty()) << name;
      // A refused name must stay out of the cache as well as out of the list.
      EXPECT_FALSE(cache.processes.contains(pid)) << name;
    }
  }
}

TEST_F(ActivityList, OrderIsByNameBytesThenPid) {
  // Plain byte order puts capitals before small letters, "a.ex" before the longer "a.exe", and the
  // C3 byte of the last name after all ASCII. The two a.exe entries are settled by pid, 5 before
  // 7.
  processes.set({process(9, "b.exe"), process(3, "B.exe"), process(5, "a.exe"), process(7, "a.exe"),
                 process(4, "Zoom.exe"), process(8, "chrome.exe"), process(2, "a.ex"), process(6, "\xC3\xA9.exe")});
  std::vector<std::pair<std::string, std::uint32_t>> order;
  for (const auto& p : walk()) order.emplace_back(p.executable_name, p.pid);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint32_t>>{{"B.exe", 3},
                                                                        {"Zoom.exe", 4},
                                                                        {"a.ex", 2},
                                                                        {"a.exe", 5},
                                                                        {"a.exe", 7},
                                                                        {"b.exe", 9},
                                                                        {"chrome.exe", 8},
                                                                        {"\xC3\xA9.exe", 6}}));
}

TEST_F(ActivityList, AtMost2048RecordsTheLastOnesDropped) {
  std::vector<SimProcess> table;
  // Adding 10000 gives every name five digits, so byte order equals number order: p10001 up to
  // p12048.
  for (std::uint32_t pid = 1; pid <= 2048; ++pid) table.push_back(process(pid, "p" + std::to_string(10000 + pid)));
  table.push_back(process(5000, "p12048"));  // ties with the last name, higher pid
  processes.set(table);
  auto listed = walk();
  ASSERT_EQ(listed.size(), pelora::MAX_ACTIVITY_PROCESSES);
  EXPECT_EQ(listed.back().executable_name, "p12048");
  // There were 2049 candidates. Both p12048 entries sort last, and the one with pid 5000 falls
  // past the cap.
  EXPECT_EQ(listed.back().pid, 2048u);
}

TEST_F(ActivityList, RecordsAsThePageReadsThem) {
  // Three start times that need care: a fraction, which is cut to 1700000123, an unknown one and
  // one before 1970, which both become 0.
  processes.set({process(1, "plain.exe", std::nullopt, unix_time(1'700'000'123.9)),
                 process(2, "dota2.exe", common / "game" / "bin" / "dota2.exe", std::nullopt),
                 process(3, "old.exe", std::nullopt, unix_time(-5))});
  auto listed = walk();
  ASSERT_EQ(listed.size(), 3u);
  // Records come sorted by name, so dota2.exe is first despite its pid 2. The application id uses
  // a colon and the icon key a dot.
  EXPECT_EQ(pelora::to_json(listed[0]).dump(),
            R"({"pid":2,"executableName":"dota2.exe","startedAtUnixSeconds":0,)"
            R"("detectedGame":{"applicationId":"steam:570","displayName":"Dota 2","iconKey":"steam.570"}})");
  // A process without a game has no detectedGame key at all, rather than a null.
  EXPECT_EQ(pelora::to_json(listed[1]).dump(), R"({"pid":3,"executableName":"old.exe","startedAtUnixSeconds":0})");
  EXPECT_EQ(pelora::to_json(listed[2]).dump(),
            R"({"pid":1,"executableName":"plain.exe","startedAtUnixSeconds":1700000123})");
}

TEST_F(ActivityList, HelpersOfTheGameFolderGetNoGame) {
  auto in_game = [&](const char* exe) { return common / exe; };
  // The first four lie directly in the game's folder and are turned down by name. The last has an
  // ordinary name and a parent folder called "dota 2 beta", but outside steamapps/common, so the
  // folder name alone is not enough.
  processes.set({process(1, "SteamSetup.exe", in_game("SteamSetup.exe")),
                 process(2, "GameLauncher.exe", in_game("GameLauncher.exe")),
                 process(3, "EasyAntiCheat.exe", in_game("EasyAntiCheat.exe")),
                 process(4, "UnityCrashHandler64.exe", in_game("UnityCrashHandler64.exe")),
                 process(5, "dota2.exe", in_game("dota2.exe")),
                 process(6, "elsewhere.exe", temp.path / "dota 2 beta" / "elsewhere.exe")});
  std::map<std::string, bool> has_game;
  for (const auto& p : walk()) has_game[p.executable_name] = p.detected_game.has_value();
  EXPECT_EQ(has_game, (std::map<std::string, bool>{{"EasyAntiCheat.exe", false},
                                                   {"GameLauncher.exe", false},
                                                   {"SteamSetup.exe", false},
                                                   {"UnityCrashHandler64.exe", false},
                                                   {"dota2.exe", true},
                                                   {"elsewhere.exe", false}}));
}

TEST_F(ActivityList, EntriesAreReusedForUnderSixtySecondsWhileTheNameHolds) {
  processes.set({process(1, "game.exe", common / "game.exe", unix_time(100))});
  ASSERT_EQ(walk()[0].started_at_unix_seconds, 100u);
  EXPECT_EQ(processes.start_time_queries(), 1u);

  // The id goes to another process with the same name in other letter case: the old facts stay.
  processes.set({process(1, "GAME.EXE", std::nullopt, unix_time(200))});
  // One millisecond short of the limit, counted from when the entry was computed.
  clock.advance(59s + 999ms);
  auto listed = walk();
  // The name shown comes from the new snapshot, while start time and game come from the cached
  // entry.
  EXPECT_EQ(listed[0].executable_name, "GAME.EXE");
  EXPECT_EQ(listed[0].started_at_unix_seconds, 100u);
  EXPECT_TRUE(listed[0].detected_game);
  EXPECT_EQ(processes.start_time_queries(), 1u);

  clock.advance(1ms);  // 60 s after it was computed, however often it was used
  listed = walk();
  EXPECT_EQ(listed[0].started_at_unix_seconds, 200u);
  // The recomputed entry sees the new process, which has no path and therefore no game.
  EXPECT_FALSE(listed[0].detected_game);
  EXPECT_EQ(processes.start_time_queries(), 2u);

  // Another name under the same id is computed afresh at once.
  processes.set({process(1, "other.exe", std::nullopt, unix_time(300))});
  // No time has passed since the last walk, so the changed name alone forced the new computation.
  EXPECT_EQ(walk()[0].started_at_unix_seconds, 300u);
}

TEST_F(ActivityList, VanishedProcessesLeaveTheCache) {
  processes.set({process(1, "a.exe"), process(2, "b.exe"), process(3, "c:bad")});
  walk();
  // "c:bad" is refused for its colon, which leaves two entries from three processes.
  EXPECT_EQ(cache.processes.size(), 2u);
  processes.remove(1);
  walk();
  EXPECT_FALSE(cache.processes.contains(1));
  EXPECT_TRUE(cache.processes.contains(2));
  // An entry whose name is now refused is dropped as well.
  processes.set({process(2, "b\x01.exe")});
  EXPECT_TRUE(walk().empty());
  EXPECT_TRUE(cache.processes.empty());
}

TEST_F(ActivityList, NoSnapshotLeavesTheCacheAsItWas) {
  processes.set({process(1, "a.exe", std::nullopt, unix_time(100))});
  walk();
  auto scanned = cache.last_steam_scan;
  processes.fail_snapshot(true);
  // An hour is past both the 60 s life of an entry and the 600 s between Steam scans, so a walk
  // that went on without a snapshot would show in the cache.
  clock.advance(1h);
  EXPECT_TRUE(walk().empty());
  EXPECT_EQ(cache.processes.size(), 1u);
  EXPECT_EQ(cache.last_steam_scan, scanned);  // no rescan either
  processes.fail_snapshot(false);
  processes.set({});
  EXPECT_TRUE(walk().empty());  // an empty snapshot drops every entry
  EXPECT_TRUE(cache.processes.empty());
}

TEST_F(ActivityList, SteamIsReadAgainOnlyAfterSixHundredSeconds) {
  processes.set({process(1, "dota2.exe", common / "dota2.exe")});
  walk();
  int reads = steam.reads;
  EXPECT_GT(reads, 0);
  make_library(temp.path / "Steam", {{"appmanifest_1.acf", manifest("1", "New", "new")}});
  // The new pid has no cached entry, so its missing game can be due only to the old Steam scan.
  processes.set({process(2, "new.exe", temp.path / "Steam" / "steamapps" / "common" / "new" / "new.exe")});
  clock.advance(599s);
  EXPECT_FALSE(walk()[0].detected_game);  // installed after the scan: not seen yet
  EXPECT_EQ(steam.reads, reads);
  clock.advance(1s);
  // Pid 2 was cached without a game a second ago and would keep that answer for the rest of its 60
  // s. Pid 3 is computed now and shows what the new scan found.
  processes.set({process(3, "new.exe", temp.path / "Steam" / "steamapps" / "common" / "new" / "new.exe")});
  auto listed = walk();
  ASSERT_TRUE(listed[0].detected_game);
  EXPECT_EQ(listed[0].detected_game->application_id, "steam:1");
  EXPECT_GT(steam.reads, reads);
}

TEST_F(ActivityList, WithoutSteamNoProcessHasAGame) {
  steam.variables.clear();
  processes.set({process(1, "dota2.exe", common / "dota2.exe")});
  EXPECT_FALSE(walk()[0].detected_game);
  EXPECT_TRUE(cache.steam_games.empty());
  // The scan time is recorded even when no Steam folder was found.
  EXPECT_TRUE(cache.last_steam_scan);
}

TEST_F(ActivityList, ConcurrentWalksTakeTurns) {
  std::vector<SimProcess> table;
  for (std::uint32_t pid = 1; pid <= 200; ++pid) table.push_back(process(pid, "p" + std::to_string(pid) + ".exe"));
  processes.set(table);
  std::vector<std::thread> walkers;
  std::atomic<int> complete{0};
  // The test itself takes no lock around the shared cache and process table; the walks have to
  // keep apart by themselves. The counter is atomic because all four threads raise it.
  for (int i = 0; i < 4; ++i)
    walkers.emplace_back([&] {
      for (int j = 0; j < 10; ++j)
        if (walk().size() == 200) ++complete;
    });
  for (auto& walker : walkers) walker.join();
  EXPECT_EQ(complete.load(), 40);
  // One start time query per process over 40 walks: the first walk fills the cache, and with the
  // clock standing still no entry expires. Walks that overlapped could ask twice for the same pid.
  EXPECT_EQ(processes.start_time_queries(), 200u);
}

}  // namespace
