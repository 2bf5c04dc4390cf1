// The sample ring: exact capacity, what a full ring discards and counts, order across the end of
// the storage, and the sound layer's monotonic clock.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "quenlo/audio_ring.hpp"

namespace {

using namespace quenlo;

// Exercises the sample ring through its two halves: ring_push stores as much of a block as fits
// and counts the rest as dropped, and ring_read takes samples out in the order they went in.
// counting makes rising values, so a lost, repeated or misplaced sample shows as a wrong number.
// The final test turns to monotonic_ns.
std::vector<float> counting(std::size_t count, float first = 0.0f) {
  std::vector<float> samples(count);
  std::iota(samples.begin(), samples.end(), first);
  return samples;
}

TEST(AudioRing, CapacityIsUsedExactlyAndZeroBecomesOne) {
  for (auto [asked, expected] : {std::pair<std::size_t, std::size_t>{0, 1}, {1, 1}, {7680, 7680}, {1000, 1000}}) {
    auto ring = create_audio_ring(asked);
    EXPECT_EQ(ring_capacity(ring.producer), expected);
    EXPECT_EQ(ring_capacity(ring.consumer), expected);
    // Always five samples too many: for an asked size of 0 the block has six, of which one is
    // stored and five are counted as dropped.
    auto block = counting(expected + 5);
    EXPECT_EQ(ring_push(ring.producer, block.data(), block.size(), 0), expected) << asked;
    EXPECT_EQ(ring_available(ring.consumer), expected);
    EXPECT_EQ(dropped_samples(ring.consumer), 5u);
  }
}

TEST(AudioRing, AnOverfullPushKeepsThePrefixAndCountsTheRest) {
  auto ring = create_audio_ring(AUDIO_RING_SAMPLES);
  auto block = counting(10'000);
  EXPECT_EQ(ring_push(ring.producer, block.data(), block.size(), 0), 7680u);
  EXPECT_EQ(dropped_samples(ring.producer), 2320u);

  // Full: nothing more goes in, and what is stored stays as it was.
  auto more = counting(960, 50'000.0f);
  EXPECT_EQ(ring_push(ring.producer, more.data(), more.size(), 0), 0u);
  // The dropped count adds up over pushes and is not reset by a later one: 2320 + 960 = 3280.
  EXPECT_EQ(dropped_samples(ring.producer), 2320u + 960u);
  std::vector<float> out(7680);
  EXPECT_EQ(ring_read(ring.consumer, out.data(), out.size()), 7680u);
  EXPECT_EQ(out, counting(7680));
}

TEST(AudioRing, EmptyPushesAndReadsChangeNothing) {
  auto ring = create_audio_ring(16);
  float sample = 1.0f;
  EXPECT_EQ(ring_push(ring.producer, &sample, 0, 0), 0u);
  EXPECT_EQ(dropped_samples(ring.producer), 0u);
  // counting never produces -1 here, so any slot the read touched would stand out.
  std::vector<float> out(4, -1.0f);
  EXPECT_EQ(ring_read(ring.consumer, out.data(), out.size()), 0u);
  EXPECT_EQ(out, std::vector<float>(4, -1.0f));
}

TEST(AudioRing, AShortRingReadGivesWhatIsThere) {
  auto ring = create_audio_ring(AUDIO_RING_SAMPLES);
  auto block = counting(1000);
  ring_push(ring.producer, block.data(), block.size(), 0);
  std::vector<float> out(AUDIO_FRAME_SAMPLES, -1.0f);
  EXPECT_EQ(ring_read(ring.consumer, out.data(), out.size()), 1000u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 1000), block);
  EXPECT_EQ(out[1000], -1.0f);
  EXPECT_EQ(ring_available(ring.consumer), 0u);
}

TEST(AudioRing, BlocksAcrossTheEndOfTheStorageKeepTheirOrder) {
  // 7 slots, so that pushes of 5 wrap at every position in turn.
  auto ring = create_audio_ring(7);
  float next_in = 0.0f, next_out = 0.0f;
  // With both positions at slot 5 after the first round, the next push fills slots 5, 6, 0, 1 and
  // 2. Since 5 and 7 share no factor, seven rounds start once at each slot.
  for (int round = 0; round < 20; ++round) {
    auto block = counting(5, next_in);
    ASSERT_EQ(ring_push(ring.producer, block.data(), block.size(), 0), 5u);
    next_in += 5;
    std::vector<float> out(5);
    ASSERT_EQ(ring_read(ring.consumer, out.data(), out.size()), 5u);
    EXPECT_EQ(out, counting(5, next_out)) << "round " << round;
    next_out += 5;
  }
  EXPECT_EQ(dropped_samples(ring.consumer), 0u);
}

TEST(AudioRing, AvailableCountsWrittenMinusRead) {
  auto ring = create_audio_ring(AUDIO_RING_SAMPLES);
  auto first = counting(1500), second = counting(600);
  ring_push(ring.producer, first.data(), first.size(), 0);
  ring_push(ring.producer, second.data(), second.size(), 0);
  std::vector<float> out(1920);
  ring_read(ring.consumer, out.data(), out.size());
  // 1500 + 600 written less 1920 read leaves 180; the one read spans both pushed blocks.
  EXPECT_EQ(ring_available(ring.consumer), 180u);
}

TEST(AudioRing, StorageLivesAsLongAsEitherHalf) {
  auto ring = create_audio_ring(8);
  auto consumer = std::move(ring.consumer);
  {
    // This half is destroyed at the end of the block with three samples still unread.
    auto producer = std::move(ring.producer);
    auto block = counting(3);
    ring_push(producer, block.data(), block.size(), 0);
  }
  std::vector<float> out(3);
  EXPECT_EQ(ring_read(consumer, out.data(), out.size()), 3u);
  EXPECT_EQ(out, counting(3));
}

TEST(MonotonicNs, NeverDecreases) {
  std::uint64_t previous = monotonic_ns();
  // The bound is one minute in nanoseconds, and tests that ran earlier in the same process use up
  // part of it.
  EXPECT_LT(previous, 60'000'000'000u);  // the start instant is this process's first call
  for (int i = 0; i < 10'000; ++i) {
    const std::uint64_t now = monotonic_ns();
    // Equal readings are allowed, since two calls can fall within one tick of the clock.
    ASSERT_GE(now, previous);
    previous = now;
  }
}

}  // namespace
