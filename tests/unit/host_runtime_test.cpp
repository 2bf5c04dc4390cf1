#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/clock.hpp"
#include "host/runtime.hpp"
#include "host/thread.hpp"

namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleepersWakeExactlyAtTheirDeadline) {
  auto clock = std::make_shared<host::FakeClock>();
  std::atomic<int> woke{0};
  std::thread sleeper([&] {
    clock->sleep_for(5s);
    woke = 1;
  });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(4999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), 0);
  clock->advance(1ms);
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);
}

TEST(Runtime, BlockingTaskThatThrowsBecomesItsErrorText) {
  host::Runtime runtime(std::make_shared<host::SystemClock>());
  auto failed = runtime.spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  auto result = failed.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "task panicked: disk gone");
  EXPECT_EQ(runtime.spawn_blocking([] { return 7; }).get().value(), 7);
}

TEST(Runtime, BlockingPoolGrowsSoWaitingTasksNeverStarveEachOther) {
  host::Runtime runtime(std::make_shared<host::SystemClock>());
  // Each task waits for the next one; a fixed-size pool would deadlock here.
  constexpr int depth = 16;
  std::function<int(int)> chain = [&](int n) -> int {
    if (n == 0) return 0;
    return runtime.spawn_blocking([&, n] { return chain(n - 1); }).get().value() + 1;
  };
  EXPECT_EQ(runtime.spawn_blocking([&] { return chain(depth); }).get().value(), depth);
}

TEST(Runtime, ShutdownWakesSleepingTasks) {
  auto clock = std::make_shared<host::FakeClock>();
  host::Runtime runtime(clock);
  std::atomic<int> outcome{-1};
  runtime.spawn([&] { outcome = runtime.sleep(120s) ? 1 : 0; });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  runtime.shutdown();
  EXPECT_EQ(outcome.load(), 0);
}

TEST(SpawnThread, ReportsPanicsAndRealStackFailures) {
  auto handle = host::spawn_thread("panicky-thread", 1 << 20, []() -> int { throw std::runtime_error("boom"); });
  ASSERT_TRUE(handle.ok());
  auto joined = handle->join();
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.message(), "panicked: boom");

  auto huge = host::spawn_thread("too-big", std::size_t(1) << 60, [] { return 1; });
  EXPECT_FALSE(huge.ok());

  auto fine = host::spawn_thread("a-thread-with-a-long-descriptive-name", 8 << 20, [] { return 42; });
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->join().value(), 42);
}

}  // namespace
