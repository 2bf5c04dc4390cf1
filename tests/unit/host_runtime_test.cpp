#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <future>
#include <utility>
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
  // Each task waits for the next one; a pool bound below the chain's length would deadlock here.
  constexpr int depth = 48;
  std::function<int(int)> chain = [&](int n) -> int {
    if (n == 0) return 0;
    return runtime.spawn_blocking([&, n] { return chain(n - 1); }).get().value() + 1;
  };
  EXPECT_EQ(runtime.spawn_blocking([&] { return chain(depth); }).get().value(), depth);
}

// Tasks that hold their thread until released, counting how many run at once.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  int finished = 0;
  bool open = false;

  void hold() {
    std::unique_lock lock(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --running;
    ++finished;
    changed.notify_all();
  }
  bool wait_until(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, done);
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(Runtime, PastTheirBoundTasksQueueInsteadOfStartingThreads) {
  host::Runtime runtime(std::make_shared<host::SystemClock>(), host::RuntimeLimits{.workers = 2, .blocking = 3});
  Gate workers;
  Gate blocking;
  constexpr int tasks = 10;
  std::vector<std::future<host::Result<void>>> waits;
  for (int i = 0; i < tasks; ++i) {
    runtime.spawn([&] { workers.hold(); });
    waits.push_back(runtime.spawn_blocking([&] { blocking.hold(); }));
  }
  ASSERT_TRUE(workers.wait_until([&] { return workers.running == 2; }));
  ASSERT_TRUE(blocking.wait_until([&] { return blocking.running == 3; }));
  std::this_thread::sleep_for(50ms);  // room for a thread past the bound to show itself
  workers.release();
  blocking.release();
  ASSERT_TRUE(workers.wait_until([&] { return workers.finished == tasks; }));
  for (auto& wait : waits) EXPECT_TRUE(wait.get().ok());
  EXPECT_EQ(workers.most, 2);
  EXPECT_EQ(blocking.most, 3);
}

TEST(Runtime, AQueuedBlockingTaskDroppedAtShutdownAnswersItsWaiter) {
  host::Runtime runtime(std::make_shared<host::SystemClock>(), host::RuntimeLimits{.workers = 1, .blocking = 1});
  Gate gate;
  auto running = runtime.spawn_blocking([&] { gate.hold(); });
  auto queued = runtime.spawn_blocking([] { return 1; });
  ASSERT_TRUE(gate.wait_until([&] { return gate.running == 1; }));
  runtime.shutdown(std::chrono::milliseconds(10));
  ASSERT_EQ(queued.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(queued.get().message(), "runtime is shutting down");  // an answer, not a broken promise
  gate.release();
  EXPECT_TRUE(running.get().ok());
}

// A continuation hears the task's outcome once, whatever it is, and nothing waits in between.
TEST(Runtime, AContinuationHearsEachWayABlockingTaskEnds) {
  host::Runtime runtime(std::make_shared<host::SystemClock>(), host::RuntimeLimits{.workers = 1, .blocking = 1});
  struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> outcomes;
    void add(const host::Result<int>& result) {
      std::lock_guard lock(mutex);
      outcomes.push_back(result ? std::to_string(*result) : result.message());
      changed.notify_all();
    }
    bool wait_for(std::size_t count) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, 5s, [&] { return outcomes.size() >= count; });
    }
  } heard;
  runtime.spawn_blocking_then([] { return 7; }, [&](host::Result<int> result) { heard.add(result); });
  runtime.spawn_blocking_then([]() -> int { throw std::runtime_error("disk gone"); },
                              [&](host::Result<int> result) { heard.add(result); });
  ASSERT_TRUE(heard.wait_for(2));
  // A continuation that throws takes nothing else down.
  runtime.spawn_blocking_then([] { return 1; }, [](host::Result<int>) { throw std::runtime_error("late"); });

  Gate gate;
  runtime.spawn_blocking_then([&] {
    gate.hold();
    return 2;
  }, [&](host::Result<int> result) { heard.add(result); });
  ASSERT_TRUE(gate.wait_until([&] { return gate.running == 1; }));
  runtime.spawn_blocking_then([] { return 3; }, [&](host::Result<int> result) { heard.add(result); });
  runtime.shutdown(std::chrono::milliseconds(10));
  ASSERT_TRUE(heard.wait_for(3));
  gate.release();
  ASSERT_TRUE(heard.wait_for(4));
  std::lock_guard lock(heard.mutex);
  EXPECT_EQ(heard.outcomes,
            (std::vector<std::string>{"7", "task panicked: disk gone", "runtime is shutting down", "2"}));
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

TEST(SpawnThread, AHandleDroppedWithoutJoinDetachesAndTheThreadRunsOnSafely) {
  std::promise<void> go;
  // Set when the thread lets go of its body, which it does after the handle is long gone.
  struct SignalsWhenFreed {
    std::shared_ptr<std::promise<void>> released = std::make_shared<std::promise<void>>();
    SignalsWhenFreed() = default;
    SignalsWhenFreed(SignalsWhenFreed&&) noexcept = default;
    ~SignalsWhenFreed() {
      if (released) released->set_value();
    }
  } guard;
  auto body_released = guard.released->get_future();
  {
    auto handle = host::spawn_thread("dropped-handle", 0, [started = go.get_future().share(), guard = std::move(guard)] {
      started.wait();
      throw std::runtime_error("nobody listens");  // the thread still records its panic
    });
    ASSERT_TRUE(handle.ok());
  }
  go.set_value();
  EXPECT_EQ(body_released.wait_for(5s), std::future_status::ready);
}

}  // namespace
