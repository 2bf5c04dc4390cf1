/*
 * Checks the queue between the code that pushes frames and the callers that pop them: which frames
 * survive, how long a pop waits, and what it answers once the capture has ended. Apart from the
 * last test, time comes from a fake clock. Where a pop has to wait, it runs on its own thread, and
 * the test lets the clock report it asleep before moving time or touching the queue. Frames carry
 * their number in several fields, and pop results are turned into strings, so one comparison
 * covers a frame or an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop_capture/capture_errors.hpp"
#include "desktop_capture/frame_queue.hpp"
#include "host/clock.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pelora::desktop_capture;

// The number sets the other fields too: frame(3) has timestamp 3000 and first byte 3. The 16 bytes
// are 2 x 2 pixels of 4 bytes. The cast keeps the low 8 bits, so that byte identifies a frame only
// up to 255.
CapturedFrame frame(std::uint64_t sequence) {
  CapturedFrame f{PixelBuffer(16), sequence, sequence * 1000, 2, 2};
  f.pixels.data()[0] = static_cast<std::uint8_t>(sequence);
  return f;
}

std::string answer(const host::Result<CapturedFrame>& popped) {
  return popped ? "frame " + std::to_string(popped->sequence) : popped.message();
}

// The two ways a capture ends, and what every pop answers afterwards.
struct Ending {
  const char* name;
  // A plain function pointer that takes the queue, so the same ending can be run on a fresh queue
  // in each test.
  void (*end)(FrameQueue&);
  const char* answer;
};
const Ending kClosed{"closed", [](FrameQueue& q) { close_frame_queue(q); }, errors::capture_ended};
const Ending kFailed{"failed", [](FrameQueue& q) { fail_frame_queue(q, errors::capture_frame_empty); },
                     errors::capture_frame_empty};

struct FrameQueueTest : ::testing::Test {
  // Declared before the queue, because members are initialised in this order and the queue is
  // built from the clock.
  std::shared_ptr<host::FakeClock> clock = std::make_shared<host::FakeClock>();
  FrameQueue queue{clock};

  std::future<host::Result<CapturedFrame>> pop_in_background() {
    // The async policy forces a thread of its own. A deferred pop would not start until get(), so
    // the clock would never see it sleeping.
    return std::async(std::launch::async, [this] { return pop_frame(queue); });
  }
  static bool still_waiting(std::future<host::Result<CapturedFrame>>& pop) {
    // These 20 ms are real time, not the fake clock's; a pop that finishes ends the wait early.
    return pop.wait_for(20ms) == std::future_status::timeout;
  }
};

TEST_F(FrameQueueTest, KeepsTheNewestFrameAndOneOlder) {
  push_frame(queue, frame(1));
  push_frame(queue, frame(2));
  push_frame(queue, frame(3));
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(answer(pop_frame(queue)), "frame 2");
  auto third = pop_frame(queue);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->pixels.data()[0], 3);
  EXPECT_EQ(third->timestamp_us, 3000u);
  EXPECT_EQ(queue.size(), 0u);
}

TEST_F(FrameQueueTest, EndedQueuesDropTheirFramesAndAnswerAtOnce) {
  // A failure's message wins over a plain close in either order, and a later failure replaces an
  // earlier one.
  const Ending cases[] = {
      kClosed,
      kFailed,
      {"failed twice", [](FrameQueue& q) { fail_frame_queue(q, "first"); fail_frame_queue(q, "second"); }, "second"},
      {"failed then closed", [](FrameQueue& q) { fail_frame_queue(q, "failure"); close_frame_queue(q); }, "failure"},
      {"closed then failed", [](FrameQueue& q) { close_frame_queue(q); fail_frame_queue(q, "failure"); }, "failure"},
      {"closed twice", [](FrameQueue& q) { close_frame_queue(q); close_frame_queue(q); }, errors::capture_ended},
  };
  for (const Ending& c : cases) {
    SCOPED_TRACE(c.name);
    FrameQueue q(clock);
    push_frame(q, frame(1));
    push_frame(q, frame(2));
    c.end(q);
    EXPECT_EQ(q.size(), 0u) << "closing drops queued frames instead of draining them";
    push_frame(q, frame(3));
    EXPECT_EQ(q.size(), 0u) << "a push after the end is discarded";
    // Popping repeatedly shows that the answer is not used up by the first caller.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answer(pop_frame(q)), c.answer);
  }
}

TEST_F(FrameQueueTest, AWaitingPopTakesTheFramePushedMeanwhile) {
  auto pop = pop_in_background();
  // Advancing before the pop sleeps would let its wait begin at the later time, and the step would
  // not count against it.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(1s);
  EXPECT_TRUE(still_waiting(pop));
  push_frame(queue, frame(7));
  EXPECT_EQ(answer(pop.get()), "frame 7");
}

TEST_F(FrameQueueTest, AWaitRunsOutAfterExactlyTwoSecondsAndChangesNothing) {
  auto pop = pop_in_background();
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(1999ms);
  EXPECT_TRUE(still_waiting(pop));
  clock->advance(1ms);
  // 1999 ms + 1 ms reaches the limit of 2000 ms exactly.
  EXPECT_EQ(answer(pop.get()), errors::capture_frame_timeout);
  push_frame(queue, frame(1));
  EXPECT_EQ(answer(pop_frame(queue)), "frame 1");
}

TEST_F(FrameQueueTest, EndingWakesEveryWaiterAtOnce) {
  for (const Ending& c : {kClosed, kFailed}) {
    SCOPED_TRACE(c.name);
    FrameQueue q(clock);
    std::vector<std::future<host::Result<CapturedFrame>>> pops;
    for (int i = 0; i < 3; ++i) pops.push_back(std::async(std::launch::async, [&q] { return pop_frame(q); }));
    ASSERT_TRUE(clock->wait_for_sleepers(3));
    c.end(q);
    for (auto& pop : pops) EXPECT_EQ(answer(pop.get()), c.answer);
  }
}

TEST_F(FrameQueueTest, APushWakesOneWaiterAndTheOthersKeepTheirWait) {
  std::vector<std::future<host::Result<CapturedFrame>>> pops;
  for (int i = 0; i < 3; ++i) pops.push_back(pop_in_background());
  ASSERT_TRUE(clock->wait_for_sleepers(3));
  push_frame(queue, frame(1));
  // The woken waiter takes the frame before the others' time runs out.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (queue.size() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(queue.size(), 0u);
  clock->advance(2s);
  // Which waiter gets the frame is not fixed, so answers are compared without order; a multiset
  // keeps both time-outs.
  std::multiset<std::string> answers;
  for (auto& pop : pops) answers.insert(answer(pop.get()));
  EXPECT_EQ(answers, (std::multiset<std::string>{"frame 1", errors::capture_frame_timeout,
                                                 errors::capture_frame_timeout}));
}

// Real clock and real threads, for the thread sanitizer: every frame reaches one caller at most,
// each caller sees rising numbers, and no wake-up is lost (a lost one would surface as a time-out
// while frames keep coming).
TEST(FrameQueueConcurrency, FramesReachOneCallerEachAndNoWakeUpIsLost) {
  auto queue = std::make_shared<FrameQueue>(std::make_shared<host::SystemClock>());
  constexpr std::uint64_t kFrames = 2000;
  std::atomic<bool> producing{true};
  std::vector<std::vector<std::uint64_t>> received(3);
  std::vector<std::string> endings(3);
  std::atomic<int> timeouts_while_producing{0};
  std::atomic<std::size_t> taken{0};
  std::vector<std::thread> consumers;
  for (std::size_t c = 0; c < received.size(); ++c) {
    consumers.emplace_back([&, c] {
      for (;;) {
        auto popped = pop_frame(*queue);
        if (popped) {
          // Each consumer writes only its own slot, and the slots are read after the joins, so
          // they need no lock.
          received[c].push_back(popped->sequence);
          ++taken;
          continue;
        }
        if (popped.message() == errors::capture_frame_timeout) {
          if (producing) ++timeouts_while_producing;
          continue;
        }
        endings[c] = popped.message();
        return;
      }
    });
  }
  std::thread producer([&] {
    // Pushes do not wait for consumers, so older frames may be dropped and the total may stay
    // below 2000.
    for (std::uint64_t s = 1; s <= kFrames; ++s) {
      push_frame(*queue, frame(s));
      if (s % 8 == 0) std::this_thread::yield();
    }
    // Closing drops what is queued: on a busy machine the consumers may not have run yet.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (taken == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Cleared before the close, so that a time-out noticed from here on is not counted as a lost
    // wake-up.
    producing = false;
    close_frame_queue(*queue);
  });
  producer.join();
  for (auto& consumer : consumers) consumer.join();

  std::set<std::uint64_t> all;
  std::size_t total = 0;
  for (std::size_t c = 0; c < received.size(); ++c) {
    EXPECT_TRUE(std::is_sorted(received[c].begin(), received[c].end()));
    EXPECT_EQ(endings[c], errors::capture_ended);
    all.insert(received[c].begin(), received[c].end());
    total += received[c].size();
  }
  // The set merges duplicates: a frame received twice would make the total one larger than the
  // set.
  EXPECT_EQ(all.size(), total) << "a frame reached two callers";
  EXPECT_GT(total, 0u);
  EXPECT_EQ(timeouts_while_producing.load(), 0);
}

}  // namespace
