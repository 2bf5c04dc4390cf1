// The frame pump's payload buffers: what the transport gives back is filled again, never while
// someone still reads it, and nothing outlives the pool unfreed.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "desktop_capture/frame_payloads.hpp"

namespace {

using pelora::desktop_capture::FramePayloads;

std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t value) { return std::vector<std::uint8_t>(size, value); }

TEST(FramePayloads, ABufferGivenBackCarriesTheNextFrameAndOneStillHeldIsNeverWritten) {
  auto pool = FramePayloads::create();
  const auto first = filled(4096, 1);
  auto held = pool->copy_of(first.data(), first.size());
  const std::uint8_t* memory = held->data();
  const auto second = filled(4096, 2);
  auto other = pool->copy_of(second.data(), second.size());
  EXPECT_NE(other->data(), memory) << "a buffer still held is not handed out again";
  EXPECT_EQ((*held)[0], 1);
  held.reset();
  EXPECT_EQ(pool->free_buffers(), 1u);
  const auto third = filled(4096, 3);
  auto again = pool->copy_of(third.data(), third.size());
  EXPECT_EQ(again->data(), memory) << "the buffer given back is filled again";
  EXPECT_EQ(*again, third);
  EXPECT_EQ(pool->free_buffers(), 0u);
}

TEST(FramePayloads, SizesChangeAndThePoolKeepsOnlyTwo) {
  auto pool = FramePayloads::create();
  std::vector<std::shared_ptr<const host::Bytes>> out;
  for (std::size_t size : {16u, 64u, 8u, 0u}) {
    const auto data = filled(size, 7);
    out.push_back(pool->copy_of(data.data(), data.size()));
    EXPECT_EQ(*out.back(), data) << size;
  }
  out.clear();
  EXPECT_EQ(pool->free_buffers(), 2u);
  const auto larger = filled(100, 9);
  EXPECT_EQ(*pool->copy_of(larger.data(), larger.size()), larger) << "a smaller buffer grows";
}

// The transport lets go of its share on its own threads; the last one may outlive the session.
TEST(FramePayloads, BuffersComeBackFromOtherThreadsAndOutliveThePool) {
  auto pool = FramePayloads::create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([pool, t] {
      for (int i = 0; i < 200; ++i) {
        const auto data = filled(256, static_cast<std::uint8_t>(t));
        auto bytes = pool->copy_of(data.data(), data.size());
        std::thread reader([bytes, t] { EXPECT_EQ((*bytes)[255], t); });
        bytes.reset();
        reader.join();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(pool->free_buffers(), 2u);
  const auto data = filled(32, 5);
  auto survivor = pool->copy_of(data.data(), data.size());
  pool.reset();
  EXPECT_EQ(*survivor, data);
  survivor.reset();  // freed, with no pool to go back to (ASan checks it is not leaked)
}

}  // namespace
