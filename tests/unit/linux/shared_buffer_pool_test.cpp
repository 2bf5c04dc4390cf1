#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "host/clock.hpp"
#include "shared_buffer_pool.hpp"

namespace {

using namespace std::chrono_literals;
using host::gtk::SharedBufferPool;
using host::gtk::SharedBufferPost;
using Receiver = SharedBufferPool::Receiver;

const std::string VIDEO = "pelora.desktop-capture.video-frame";
const std::string AUDIO = "pelora.desktop-capture.audio-frame";

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

struct PoolTest : ::testing::Test {
  std::shared_ptr<host::FakeClock> clock = std::make_shared<host::FakeClock>();
  SharedBufferPool pool{clock};

  void make_ready(std::uint64_t instance = 1) {
    (void)pool.take_ping();
    pool.receiver_started(instance);
  }
  SharedBufferPost post(std::size_t size, std::uint8_t seed = 1, const std::string& kind = VIDEO) {
    auto bytes = pattern(size, seed);
    auto posted = pool.begin_post(bytes, kind);
    EXPECT_TRUE(posted.ok()) << (posted.ok() ? "" : posted.message());
    return posted.ok() ? *posted : SharedBufferPost{};
  }
};

TEST_F(PoolTest, UntilTheReceiverAnnouncesItselfPostsFailAndOnePingIsAsked) {
  EXPECT_EQ(pool.receiver(), Receiver::Unknown);
  EXPECT_TRUE(pool.take_ping());
  EXPECT_FALSE(pool.take_ping());
  auto bytes = pattern(16, 0);
  auto refused = pool.begin_post(bytes, VIDEO);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "shared_buffer_webview_unavailable:the page's shared-buffer receiver has not announced itself");
  EXPECT_EQ(pool.slot_count(), 0u);
  EXPECT_FALSE(pool.take_ping()) << "the first ping is still waiting for its answer";

  pool.receiver_started(7);
  EXPECT_EQ(pool.receiver(), Receiver::Ready);
  EXPECT_FALSE(pool.next_deadline().has_value());
  EXPECT_TRUE(pool.begin_post(bytes, VIDEO).ok());
}

TEST_F(PoolTest, PostCopiesIntoASlotAndSendsItsDescriptorOnlyOnFirstUse) {
  make_ready();
  auto first = post(10'000, 3);
  EXPECT_GE(first.fd, 0);
  EXPECT_EQ(first.size, 10'000u);
  EXPECT_GE(first.capacity, first.size);
  auto expected = pattern(10'000, 3);
  auto memory = pool.slot_memory(first.slot);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), memory.begin()));
  EXPECT_EQ(pool.next_deadline(), clock->steady_now() + host::gtk::SHARED_BUFFER_RECEIVER_TIMEOUT);

  pool.delivered(first.post_id, /*held=*/false);
  EXPECT_EQ(pool.free_slots(VIDEO), 3u);
  auto second = post(500, 9);
  EXPECT_EQ(second.slot, first.slot);
  EXPECT_EQ(second.generation, first.generation);
  EXPECT_EQ(second.fd, -1);
  EXPECT_NE(second.post_id, first.post_id);
  EXPECT_EQ(pool.slot_count(), 1u);
  EXPECT_EQ(pool.slot_memory(second.slot)[0], pattern(1, 9)[0]);

  auto empty = post(0);
  EXPECT_EQ(empty.size, 0u);
  EXPECT_GT(empty.capacity, 0u);
}

// The receiver answers a post once it has copied the slot into the page's own buffer: from then
// on the slot serves the next post, however long the page keeps its buffer and whenever its
// release arrives. Only posts still on their way take slots.
TEST_F(PoolTest, AnAnsweredPostFreesItsSlotWhateverThePageKeeps) {
  make_ready();
  std::vector<SharedBufferPost> kept;
  for (int i = 0; i < 5; ++i) {
    kept.push_back(post(64));
    pool.delivered(kept.back().post_id, /*held=*/true);
    EXPECT_EQ(pool.free_slots(VIDEO), 3u) << "post " << i;
  }
  EXPECT_EQ(pool.slot_count(), 1u) << "one slot carries them all";
  EXPECT_EQ(kept[4].slot, kept[0].slot);
  EXPECT_EQ(kept[4].fd, -1);

  std::vector<SharedBufferPost> on_the_way;
  for (int i = 0; i < 3; ++i) on_the_way.push_back(post(64));
  EXPECT_EQ(pool.free_slots(VIDEO), 0u);
  auto bytes = pattern(64, 0);
  auto refused = pool.begin_post(bytes, VIDEO);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), R"(shared_buffer_create_failed:all 3 shared buffers of kind "pelora.desktop-capture.video-frame" are still on their way to the page)");

  // The page's late releases of the kept buffers free nothing: their slot carries another post
  // now, which the web process has yet to copy.
  for (const auto& old : kept) pool.released(old.post_id);
  pool.released(999);
  EXPECT_EQ(pool.free_slots(VIDEO), 0u);

  pool.delivered(on_the_way[1].post_id, /*held=*/false);
  pool.delivered(on_the_way[1].post_id, /*held=*/true);  // a second answer changes nothing
  EXPECT_EQ(pool.free_slots(VIDEO), 1u);
  auto reused = post(64);
  EXPECT_EQ(reused.slot, on_the_way[1].slot);
  EXPECT_EQ(reused.fd, -1);
  pool.delivered(on_the_way[1].post_id, /*held=*/true);  // nor does one for an older post of the slot
  EXPECT_EQ(pool.free_slots(VIDEO), 0u);
}

// Sound chunks still find slots while every video slot is on its way to a busy page, and the
// other way round.
TEST_F(PoolTest, EachKindHasSlotsOfItsOwn) {
  make_ready();
  for (int i = 0; i < 3; ++i) post(4096, 1, VIDEO);
  EXPECT_EQ(pool.free_slots(VIDEO), 0u);
  EXPECT_EQ(pool.free_slots(AUDIO), 3u);
  std::vector<SharedBufferPost> sound;
  for (int i = 0; i < 3; ++i) sound.push_back(post(7680, 2, AUDIO));
  EXPECT_EQ(pool.slot_count(), 6u);
  auto bytes = pattern(7680, 0);
  EXPECT_EQ(pool.begin_post(bytes, AUDIO).message(),
            R"(shared_buffer_create_failed:all 3 shared buffers of kind "pelora.desktop-capture.audio-frame" are still on their way to the page)");
  EXPECT_FALSE(pool.begin_post(bytes, VIDEO).ok());

  // A free slot of one kind never serves another, even when it fits.
  pool.delivered(sound[0].post_id, /*held=*/true);
  EXPECT_FALSE(pool.begin_post(bytes, VIDEO).ok());
  EXPECT_EQ(post(7680, 3, AUDIO).slot, sound[0].slot);
}

// The copy into a slot may run on another thread while the web process comes and goes: the
// slot keeps its memory, and its post carries the descriptor that the process then running needs.
TEST_F(PoolTest, AReservedSlotKeepsItsMemoryUntilItIsSentOrCancelled) {
  make_ready(1);
  pool.delivered(post(64).post_id, /*held=*/false);  // the receiver has mapped the slot
  auto reserved = pool.reserve(64, VIDEO);
  ASSERT_TRUE(reserved.ok());
  auto* memory = reserved->memory.data();
  EXPECT_EQ(reserved->memory.size(), 64u);
  EXPECT_FALSE(pool.next_deadline().has_value()) << "no answer is awaited before the post is sent";

  pool.receiver_started(2);
  pool.receiver_lost();
  pool.receiver_started(3);
  clock->advance(host::gtk::SHARED_BUFFER_RECEIVER_TIMEOUT * 2);
  pool.expire();
  EXPECT_EQ(pool.receiver(), Receiver::Ready);
  EXPECT_EQ(pool.free_slots(VIDEO), 2u);
  EXPECT_EQ(pool.slot_memory(0).data(), memory);
  pool.released(reserved->post_id);  // an answer for a post not yet sent changes nothing
  EXPECT_EQ(pool.free_slots(VIDEO), 2u);

  auto sent = pool.filled(reserved->post_id);
  ASSERT_TRUE(sent.has_value());
  EXPECT_GE(sent->fd, 0) << "the new process has never mapped the slot";
  EXPECT_EQ(sent->size, 64u);
  EXPECT_FALSE(pool.filled(reserved->post_id).has_value()) << "a post is sent once";

  auto withdrawn = pool.reserve(64, VIDEO);
  ASSERT_TRUE(withdrawn.ok());
  pool.cancel(withdrawn->post_id);
  EXPECT_EQ(pool.free_slots(VIDEO), 2u);
  EXPECT_FALSE(pool.filled(withdrawn->post_id).has_value());
}

TEST_F(PoolTest, ABiggerPayloadGrowsAFreeSlotWithFreshMemory) {
  make_ready();
  std::vector<SharedBufferPost> small;
  for (int i = 0; i < 3; ++i) small.push_back(post(100));
  pool.delivered(small[1].post_id, true);  // the other two are still on their way

  auto big = post(1920 * 1080 * 4, 5);
  EXPECT_EQ(big.slot, small[1].slot);
  EXPECT_EQ(big.generation, small[1].generation + 1);
  EXPECT_GE(big.fd, 0) << "new memory must be mapped again";
  EXPECT_GE(big.capacity, 1920u * 1080u * 4u);
  auto expected = pattern(1920 * 1080 * 4, 5);
  auto memory = pool.slot_memory(big.slot);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), memory.begin()));

  // Once the big slot is free again, small payloads prefer a small slot that fits.
  pool.delivered(big.post_id, false);
  pool.delivered(small[0].post_id, true);
  EXPECT_EQ(post(100).slot, small[0].slot);
}

TEST_F(PoolTest, AnUnansweredPostMakesTheReceiverUnresponsiveUntilItIsHeardFromAgain) {
  make_ready();
  auto lost = post(256, 1);
  clock->advance(host::gtk::SHARED_BUFFER_RECEIVER_TIMEOUT - 1ms);
  pool.expire();
  EXPECT_EQ(pool.receiver(), Receiver::Ready);
  clock->advance(1ms);
  pool.expire();
  EXPECT_EQ(pool.receiver(), Receiver::Unresponsive);
  EXPECT_FALSE(pool.next_deadline().has_value());

  auto bytes = pattern(256, 2);
  auto refused = pool.begin_post(bytes, VIDEO);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "shared_buffer_dispatch_timeout:the page's shared-buffer receiver did not answer within 5000 ms");
  EXPECT_TRUE(pool.take_ping());

  // A late answer proves the receiver alive; the lost post's slot got new memory meanwhile,
  // so the old memory a late reader may still copy from was never overwritten.
  pool.delivered(lost.post_id, true);
  EXPECT_EQ(pool.receiver(), Receiver::Ready);
  EXPECT_EQ(pool.free_slots(VIDEO), 3u);
  auto next = post(256, 3);
  EXPECT_EQ(next.slot, lost.slot);
  EXPECT_EQ(next.generation, lost.generation + 1);
  EXPECT_GE(next.fd, 0);
}

TEST_F(PoolTest, APingWithoutAnswerMakesTheReceiverUnresponsive) {
  ASSERT_TRUE(pool.take_ping());
  clock->advance(host::gtk::SHARED_BUFFER_RECEIVER_TIMEOUT);
  pool.expire();
  EXPECT_EQ(pool.receiver(), Receiver::Unresponsive);
  auto bytes = pattern(8, 0);
  auto refused = pool.begin_post(bytes, VIDEO);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message().rfind("shared_buffer_dispatch_timeout:", 0), 0u);
  EXPECT_TRUE(pool.take_ping()) << "the next post asks again";
  pool.receiver_started(4);
  EXPECT_TRUE(pool.begin_post(bytes, VIDEO).ok());
}

TEST_F(PoolTest, AMissingReceiverIsNotAskedAgainUntilANewProcessAnnouncesItself) {
  ASSERT_TRUE(pool.take_ping());
  pool.receiver_missing();
  EXPECT_EQ(pool.receiver(), Receiver::Missing);
  EXPECT_FALSE(pool.next_deadline().has_value());
  auto bytes = pattern(8, 0);
  auto refused = pool.begin_post(bytes, VIDEO);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(),
            "shared_buffer_environment_unavailable:the page's web process has no shared-buffer receiver (its extension did "
            "not load)");
  EXPECT_FALSE(pool.take_ping());
  clock->advance(host::gtk::SHARED_BUFFER_RECEIVER_TIMEOUT * 2);
  pool.expire();
  EXPECT_EQ(pool.receiver(), Receiver::Missing);

  pool.receiver_started(5);
  EXPECT_TRUE(pool.begin_post(bytes, VIDEO).ok());
}

TEST_F(PoolTest, ANewWebProcessStartsWithNothingMappedOrHeld) {
  make_ready(1);
  auto delivered = post(64);
  pool.delivered(delivered.post_id, true);
  auto in_flight = post(64);
  post(64);  // on its way too

  pool.receiver_started(1);  // the same receiver answering a ping: nothing changes
  EXPECT_EQ(pool.free_slots(VIDEO), 1u);

  pool.receiver_started(2);
  EXPECT_EQ(pool.free_slots(VIDEO), 3u);
  EXPECT_FALSE(pool.next_deadline().has_value());
  auto again = post(64);
  EXPECT_GE(again.fd, 0);
  pool.delivered(in_flight.post_id, true);  // the old process's late answer
  EXPECT_EQ(pool.free_slots(VIDEO), 2u);

  pool.receiver_lost();
  EXPECT_EQ(pool.receiver(), Receiver::Unknown);
  EXPECT_EQ(pool.free_slots(VIDEO), 3u);
  auto bytes = pattern(8, 0);
  EXPECT_EQ(pool.begin_post(bytes, VIDEO).message().rfind("shared_buffer_webview_unavailable:", 0), 0u);
  EXPECT_TRUE(pool.take_ping());
  pool.receiver_started(3);
  EXPECT_GE(post(64).fd, 0);
}

TEST_F(PoolTest, ARejectedOrUnsentPostFreesItsSlotAndSendsTheDescriptorAgain) {
  make_ready();
  auto rejected = post(64);
  pool.rejected(rejected.post_id);
  EXPECT_EQ(pool.free_slots(VIDEO), 3u);
  auto resent = post(64);
  EXPECT_EQ(resent.slot, rejected.slot);
  EXPECT_GE(resent.fd, 0);

  pool.send_failed(resent.post_id);
  EXPECT_EQ(pool.free_slots(VIDEO), 3u);
  EXPECT_GE(post(64).fd, 0);
}

}  // namespace
