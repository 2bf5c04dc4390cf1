// Closures that own move-only state, and answers handed back from the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "host/app.hpp"
#include "host/sim/sim_backend.hpp"
#include "host/thread.hpp"
#include "platform/sim/sim_services.hpp"

namespace {

using namespace std::chrono_literals;

struct SimApp {
  std::shared_ptr<host::sim::SimBackend> backend = std::make_shared<host::sim::SimBackend>();
  std::shared_ptr<host::FakeClock> clock = std::make_shared<host::FakeClock>();
  std::optional<host::App> app;
  host::AppHandle handle;

  SimApp() {
    host::Environment environment{backend, clock, platform::sim::SimServices("/tmp/unused").services()};
    auto built = host::AppBuilder().build(host::AppContext{}, environment);
    EXPECT_TRUE(built.ok());
    app.emplace(std::move(*built));
    EXPECT_TRUE(app->start().ok());
    handle = app->handle();
  }
};

// A stand-in for a captured frame: it can only be moved.
using Frame = std::unique_ptr<std::vector<std::uint8_t>>;
Frame make_frame(std::size_t size) { return std::make_unique<std::vector<std::uint8_t>>(size, 7); }

TEST(MoveOnlyTasks, AFrameTravelsInsideEveryKindOfTask) {
  SimApp sim;
  auto& runtime = sim.handle.runtime();
  std::promise<std::size_t> spawned;
  runtime.spawn([frame = make_frame(3), &spawned] { spawned.set_value(frame->size()); });
  EXPECT_EQ(spawned.get_future().get(), 3u);

  auto blocking = runtime.spawn_blocking([frame = make_frame(4)] { return frame->size(); });
  EXPECT_EQ(blocking.get().value(), 4u);

  std::size_t on_main = 0;
  ASSERT_TRUE(sim.handle.run_on_main_thread([frame = make_frame(5), &on_main] { on_main = frame->size(); }).ok());
  sim.backend->pump();
  EXPECT_EQ(on_main, 5u);

  auto thread = host::spawn_thread("frame-thread", 0, [frame = make_frame(6)] { return frame->size(); });
  ASSERT_TRUE(thread.ok());
  EXPECT_EQ(thread->join().value(), 6u);
}

TEST(MainThreadResult, AnswersComeBackFromTheMainThread) {
  SimApp sim;
  auto main_id = std::this_thread::get_id();
  auto answer = std::async(std::launch::async, [&] {
    return sim.handle.run_on_main_thread_with_result(
        [main_id, frame = make_frame(8)] { return std::this_thread::get_id() == main_id ? frame->size() : 0; }, 5s);
  });
  auto failed = std::async(std::launch::async, [&] {
    return sim.handle.run_on_main_thread_with_result([]() -> host::Result<int> { return host::Error{"no slot"}; }, 5s);
  });
  auto threw = std::async(std::launch::async, [&] {
    return sim.handle.run_on_main_thread_with_result([]() -> int { throw std::runtime_error("bad frame"); }, 5s);
  });
  // The waiters are answered while the loop runs; each returns on its own thread soon after.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline &&
         !(answer.wait_for(0s) == std::future_status::ready && failed.wait_for(0s) == std::future_status::ready &&
           threw.wait_for(0s) == std::future_status::ready)) {
    sim.backend->pump();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(answer.get().value(), 8u);
  EXPECT_EQ(failed.get().message(), "no slot");  // a Result is handed back as it is, not nested
  EXPECT_EQ(threw.get().message(), "task panicked: bad frame");

  // Asked on the main thread itself, it runs at once instead of waiting for itself.
  EXPECT_EQ(sim.handle.run_on_main_thread_with_result([] { return 3; }, 1ms).value(), 3);
  EXPECT_TRUE(sim.handle.run_on_main_thread_with_result([] {}, 1ms).ok());
}

TEST(MainThreadResult, ATimeOutSkipsTheClosureWhichStillOwnsItsState) {
  SimApp sim;
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<std::atomic<int>> owned = ran;
  auto answer = std::async(std::launch::async, [&sim, ran = std::move(ran)]() mutable {
    // The caller's frame is gone once this returns; the closure must not depend on it.
    std::vector<std::uint8_t> caller_state(16, 1);
    return sim.handle.run_on_main_thread_with_result(
        [ran = std::move(ran), frame = make_frame(16)] {
          ++*ran;
          return frame->size();
        },
        5s);
  });
  ASSERT_TRUE(sim.clock->wait_for_sleepers(1));
  sim.clock->advance(4999ms);
  EXPECT_EQ(answer.wait_for(20ms), std::future_status::timeout);
  sim.clock->advance(1ms);
  auto result = answer.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "the main thread did not answer within 5000 ms");

  ASSERT_FALSE(owned.expired());  // still queued, holding what it captured
  EXPECT_EQ(sim.backend->pump(), 1u);
  EXPECT_TRUE(owned.expired());  // skipped and freed: the caller had already reported failure
}

TEST(MainThreadResult, TheLoopEndingAnswersEveryWaiter) {
  SimApp sim;
  auto waiting = std::async(std::launch::async, [&] {
    return sim.handle.run_on_main_thread_with_result([] { return 1; }, 5s);
  });
  ASSERT_TRUE(sim.clock->wait_for_sleepers(1));
  sim.backend->end_loop();  // drops the queued closure without running it
  EXPECT_EQ(waiting.get().message(), "the event loop has ended");

  auto late = std::async(std::launch::async, [&] {
    return sim.handle.run_on_main_thread_with_result([] { return 1; }, 5s);
  });
  EXPECT_EQ(late.get().message(), "the event loop has ended");
}

}  // namespace
