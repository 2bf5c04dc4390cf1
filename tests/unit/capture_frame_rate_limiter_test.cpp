/*
 * Feeds made-up arrival times through FrameRateLimiter and checks how many frames it lets pass and
 * how closely together. The arrival lists come from a jittered periodic source, from random gaps
 * or from a plain loop; deliver() filters each list, and the two counting helpers measure what is
 * left. Time is always passed in as a value, so no test sleeps or reads a clock. A limiter learns
 * of a taken frame only through record(), which has to follow each accepted frame before the next
 * one is asked about.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "desktop_capture/frame_rate_limiter.hpp"

namespace {

using namespace std::chrono_literals;
using pelora::desktop_capture::FrameRateLimiter;

// Offsets are added to a point one hour past the clock's epoch, so no limiter here is handed the
// zero time value.
const host::SteadyTime kStart{std::chrono::hours(1)};

// Runs frames arriving at the given offsets through a limiter, recording each accepted one as a
// handler does, and answers the offsets of the accepted frames.
std::vector<host::Duration> deliver(std::uint32_t rate, const std::vector<host::Duration>& arrivals) {
  FrameRateLimiter limiter(rate);
  std::vector<host::Duration> accepted;
  for (host::Duration at : arrivals) {
    // A refused frame is not recorded, so the next one is still judged against the last frame that
    // was taken.
    if (!limiter.accepts(kStart + at)) continue;
    limiter.record(kStart + at);
    accepted.push_back(at);
  }
  return accepted;
}

// A source at `hz` whose frames arrive up to `jitter` before or after their tick.
std::vector<host::Duration> jittered_source(double hz, host::Duration jitter, host::Duration from, host::Duration length,
                                            std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> offset(-jitter.count(), jitter.count());
  std::vector<host::Duration> arrivals;
  const double period = 1e9 / hz;
  for (std::int64_t i = 0;; ++i) {
    // Each tick is computed from its index and the unrounded period; adding a rounded period every
    // time would let the error grow over the run.
    const auto tick = from + host::Duration(static_cast<std::int64_t>(i * period));
    if (tick >= from + length) break;
    // The first frame gets no jitter, so the source starts exactly at `from` and never before it.
    auto at = tick + host::Duration(i == 0 ? 0 : offset(random));
    // Jitter wider than half a period could swap neighbours; a late one is moved to 1 ns after its
    // predecessor, which keeps arrivals strictly increasing.
    if (!arrivals.empty() && at <= arrivals.back()) at = arrivals.back() + 1ns;
    arrivals.push_back(at);
  }
  return arrivals;
}

std::size_t most_in_any_second(const std::vector<host::Duration>& accepted) {
  std::size_t most = 0;
  // A sliding window: j only moves forward, so the scan is linear. Both ends count, so frames at
  // exactly 0 s and 1 s share a window and give 2 at a rate of 1, which is why the callers allow
  // rate + 1.
  for (std::size_t i = 0, j = 0; i < accepted.size(); ++i) {
    while (j < accepted.size() && accepted[j] - accepted[i] <= 1s) ++j;
    most = std::max(most, j - i);
  }
  return most;
}

std::size_t count_between(const std::vector<host::Duration>& accepted, host::Duration from, host::Duration to) {
  std::size_t n = 0;
  for (auto at : accepted) n += (at >= from && at < to) ? 1 : 0;
  return n;
}

TEST(FrameRateLimiter, IntervalIsOneSecondOverTheRateToTheNearestNanosecond) {
  // 1e9 / 30 is 33,333,333.3 and rounds down, while 1e9 / 60 is 16,666,666.7 and rounds up, so
  // truncation would fail the second check.
  EXPECT_EQ(FrameRateLimiter::frame_interval(30), 33'333'333ns);
  EXPECT_EQ(FrameRateLimiter::frame_interval(60), 16'666'667ns);
  EXPECT_EQ(FrameRateLimiter::frame_interval(1), 1s);
}

TEST(FrameRateLimiter, TakesTheFirstFrameAtOnceAndAFrameOneIntervalLater) {
  FrameRateLimiter limiter(60);
  EXPECT_TRUE(limiter.accepts(kStart));
  limiter.record(kStart);
  EXPECT_FALSE(limiter.accepts(kStart + 1ms));
  EXPECT_TRUE(limiter.accepts(kStart + 16'666'667ns));
}

TEST(FrameRateLimiter, DeliversTheTargetRateFromAJitteredSourceAtOrAboveIt) {
  struct Case {
    std::uint32_t rate;
    double source_hz;
    host::Duration jitter;
  };
  const Case cases[] = {
      {60, 60, 2ms},     {60, 60, 4ms},     {30, 30, 5ms},     {60, 59.999, 3ms}, {60, 60.5, 2ms},
      {60, 75, 2ms},     {60, 120, 2ms},    {60, 144, 1ms},    {30, 60, 3ms},     {24, 60, 2ms},
      {60, 1000, 200us}, {1, 60, 2ms},      {60, 60, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " fps from " << c.source_hz << " Hz, jitter "
                                      << c.jitter.count() << " ns");
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
      const auto accepted = deliver(c.rate, jittered_source(c.source_hz, c.jitter, 0s, 10s, seed));
      // A source slower than the target can only yield its own rate. At 60 fps from 59.999 Hz the
      // ten seconds want 599.99 frames, and 99 % of that means at least 594. At 1 fps the bound is
      // 9.9, so all ten are needed.
      const double wanted = std::min<double>(c.rate, c.source_hz) * 10;
      EXPECT_GE(static_cast<double>(accepted.size()), wanted * 0.99);
      EXPECT_LE(most_in_any_second(accepted), c.rate + 1u);
    }
  }
}

TEST(FrameRateLimiter, NeverExceedsTheRateByMoreThanOneFrameInAnySecond) {
  // Arrivals at random, from sparse to far faster than the rate.
  for (std::uint32_t rate : {1u, 24u, 30u, 60u}) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
      std::mt19937 random(seed);
      // The mean arrival rate is seed * 25 per second, from 25 up to 500. The 1 ns added to each
      // gap below keeps two arrivals from sharing a time.
      std::exponential_distribution<double> gap(seed * 25.0);
      std::vector<host::Duration> arrivals;
      host::Duration at{0};
      while (at < 20s) {
        arrivals.push_back(at);
        at += host::Duration(static_cast<std::int64_t>(gap(random) * 1e9) + 1);
      }
      const auto accepted = deliver(rate, arrivals);
      EXPECT_LE(most_in_any_second(accepted), rate + 1u) << "rate " << rate << ", seed " << seed;
    }
  }
}

TEST(FrameRateLimiter, APauseFollowedByAFastSourceGivesNoBurst) {
  std::vector<host::Duration> arrivals = jittered_source(60, 2ms, 0s, 2s, 7);
  // Nothing for three seconds, then a source at 1 kHz.
  for (host::Duration at = 5s; at < 7s; at += 1ms) arrivals.push_back(at);
  const auto accepted = deliver(60, arrivals);

  EXPECT_LE(most_in_any_second(accepted), 61u);
  // The 1 ns range can only match an arrival at exactly 5 s. Being an ASSERT, it also guarantees
  // that the find below succeeds before its iterator is advanced.
  ASSERT_EQ(count_between(accepted, 5s, 5s + 1ns), 1u) << "the first frame after the pause is taken at once";
  const auto after_pause = std::find(accepted.begin(), accepted.end(), 5s);
  ASSERT_NE(after_pause + 1, accepted.end());
  // Nine tenths of 16,666,667 ns is 15,000,000 ns, so with arrivals every millisecond the second
  // frame may come at 5.015 s at the earliest.
  EXPECT_GE(*(after_pause + 1) - 5s, FrameRateLimiter::frame_interval(60) * 9 / 10);
  // Taken a tenth early, a fast source puts 61 frames in the second from its first one; over two
  // seconds it is still the rate.
  EXPECT_GE(count_between(accepted, 5s, 7s), 119u);
  EXPECT_LE(count_between(accepted, 5s, 7s), 121u);
}

}  // namespace
