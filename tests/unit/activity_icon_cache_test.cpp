// The kept activity icons: one extraction per process identity, a new one when the pid, start time
// or image path says it is another process, one file icon per image while processes of it run,
// and no entries left of processes that are gone.
#include <gtest/gtest.h>

#include "lib/activity_icon_cache.hpp"
#include "platform/sim/sim_icons.hpp"
#include "platform/sim/sim_processes.hpp"

namespace {

using platform::IconPixels;
namespace errors = pelora::activity_icon_errors;

constexpr std::uint64_t START = 1'700'000'000;

std::chrono::system_clock::time_point at(std::uint64_t unix_seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
}

IconPixels solid(std::array<std::uint8_t, 4> rgba) {
  IconPixels icon{16, 16, {}};
  for (int i = 0; i < 16 * 16; ++i) icon.rgba.insert(icon.rgba.end(), rgba.begin(), rgba.end());
  return icon;
}

struct IconCache : ::testing::Test {
  platform::sim::SimProcesses processes;
  platform::sim::SimIcons icons;
  std::map<std::uint32_t, std::vector<std::uintptr_t>> windows;
  pelora::ActivityIconCache cache;

  void SetUp() override {
    processes.set({{42, "app", "/opt/app", at(START)}, {43, "tool", "/opt/tool", at(START)}});
    icons.set_file_icon("/opt/app", solid({255, 0, 0, 255}));
    icons.set_file_icon("/opt/tool", solid({0, 255, 0, 255}));
    icons.set_file_icon("/opt/other", solid({0, 0, 255, 255}));
  }

  platform::Result<pelora::ActivityProcessIcon> icon(std::uint32_t pid, std::uint64_t started = START) {
    return pelora::cached_process_icon(cache, processes, &icons, [this](std::uint32_t p) { return windows[p]; }, pid,
                                       started);
  }
  std::size_t extractions() const { return icons.file_icon_requests().size() + icons.window_icon_requests().size(); }
};

TEST_F(IconCache, ASecondRequestOfTheSameIdentityExtractsNothing) {
  auto first = icon(42);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(extractions(), 1u);
  auto again = icon(42);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(extractions(), 1u);
  EXPECT_EQ(again->content_hash, first->content_hash);
  EXPECT_EQ(again->png_base64, first->png_base64);

  // A failure is an answer too: a process without an icon is not searched again each scan.
  icons.set_file_icon("/opt/tool", platform::IconFailure::unavailable);
  EXPECT_EQ(icon(43).message(), errors::file_icon_unavailable);
  EXPECT_EQ(icon(43).message(), errors::file_icon_unavailable);
  EXPECT_EQ(extractions(), 2u);
}

TEST_F(IconCache, AnotherStartTimeOrImageIsAnotherProcess) {
  // A window icon belongs to the process itself: asking for it counts each identity's extraction.
  windows[42] = {7};
  icons.set_window_icon(7, solid({0, 0, 255, 255}));
  ASSERT_TRUE(icon(42).ok());
  ASSERT_TRUE(icon(42).ok());
  EXPECT_EQ(icons.window_icon_requests().size(), 1u);
  // The identity is checked before the cache: a stale listing never gets the kept icon.
  EXPECT_EQ(icon(42, START + 1).message(), errors::identity_changed);
  EXPECT_EQ(icons.window_icon_requests().size(), 1u);

  // The pid given to a later process.
  processes.set({{42, "app", "/opt/app", at(START + 5)}, {43, "tool", "/opt/tool", at(START)}});
  ASSERT_TRUE(icon(42, START + 5).ok());
  EXPECT_EQ(icons.window_icon_requests().size(), 2u);
  EXPECT_EQ(cache.size(), 1u);

  // The same process running another image (exec).
  processes.set({{42, "other", "/opt/other", at(START + 5)}, {43, "tool", "/opt/tool", at(START)}});
  windows.clear();
  auto other = icon(42, START + 5);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(icons.file_icon_requests(), (std::vector<std::filesystem::path>{"/opt/other"}));
}

// Many processes of one program (compilers on a busy machine): its file icon is made once, and
// made again once none of them is left.
TEST_F(IconCache, AFileIconOncePerImageWhileItsProcessesRun) {
  processes.set({{50, "app", "/opt/app", at(START)}, {51, "app", "/opt/app", at(START + 1)}});
  auto first = icon(50);
  auto second = icon(51, START + 1);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(second->content_hash, first->content_hash);
  EXPECT_EQ(icons.file_icon_requests().size(), 1u);

  processes.remove(50);
  processes.add({52, "app", "/opt/app", at(START + 2)});
  ASSERT_TRUE(icon(52, START + 2).ok());
  EXPECT_EQ(icons.file_icon_requests().size(), 1u) << "51 still runs the image";

  processes.set({{53, "app", "/opt/app", at(START + 3)}});
  icons.set_file_icon("/opt/app", solid({9, 9, 9, 255}));  // the program was updated
  auto updated = icon(53, START + 3);
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(icons.file_icon_requests().size(), 2u);
  EXPECT_NE(updated->content_hash, first->content_hash);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(IconCache, EntriesOfVanishedProcessesLeaveAndTheCacheIsBounded) {
  ASSERT_TRUE(icon(42).ok());
  processes.remove(42);
  ASSERT_TRUE(icon(43).ok());
  EXPECT_EQ(cache.size(), 1u);  // 42 went when 43 came

  // More live processes than the cache holds: the least recently used leave first.
  std::vector<platform::sim::SimProcess> many;
  for (std::uint32_t pid = 100; pid < 100 + pelora::ACTIVITY_ICON_CACHE_ENTRIES + 1; ++pid) {
    many.push_back({pid, "app", "/opt/app", at(START)});
    windows[pid] = {1000 + pid};
    icons.set_window_icon(1000 + pid, solid({1, 2, 3, 255}));
  }
  processes.set(many);
  for (const auto& process : many) {
    ASSERT_TRUE(icon(process.pid).ok());
    // 100 is used again later than 101.
    if (process.pid == 100 || process.pid == 102) {
      ASSERT_TRUE(icon(100).ok());
    }
  }
  EXPECT_EQ(cache.size(), pelora::ACTIVITY_ICON_CACHE_ENTRIES);
  const auto before = extractions();
  ASSERT_TRUE(icon(100).ok());
  EXPECT_EQ(extractions(), before);  // kept
  ASSERT_TRUE(icon(101).ok());
  EXPECT_EQ(extractions(), before + 1);  // the one that left
}

}  // namespace
