#pragma once
// The owned bytes of one frame, and the pool that lends them.
//
// A frame buffer at 4K is 33 MB: a fresh allocation of that size is a fresh mapping, and touching
// it costs a page fault every 4 KiB, more than the copy into it. Buffers therefore go back to the
// pool of the handler that made them when their frame is freed, wherever that happens (the queue,
// a pump, a failed post), and the next frame of the same size takes one of them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace pelora::desktop_capture {

class PixelBufferPool;

class PixelBuffer {
 public:
  PixelBuffer() = default;
  // A buffer of its own, outside any pool (tests, frames from elsewhere).
  explicit PixelBuffer(std::size_t size);
  PixelBuffer(PixelBuffer&& other) noexcept;
  PixelBuffer& operator=(PixelBuffer&& other) noexcept;
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer();

  std::uint8_t* data() { return bytes_; }
  const std::uint8_t* data() const { return bytes_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  friend class PixelBufferPool;
  PixelBuffer(std::uint8_t* bytes, std::size_t size, std::shared_ptr<PixelBufferPool> pool);
  void release();

  std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<PixelBufferPool> pool_;
};

// Keeps a few free buffers of the size last asked for. Taking and giving back never lock, so a
// frame may be freed under any mutex (the frame queue's is a leaf) and on any thread.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  static std::shared_ptr<PixelBufferPool> create();
  ~PixelBufferPool();
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

  // Uninitialised bytes: every caller overwrites the whole buffer.
  PixelBuffer acquire(std::size_t size);
  std::size_t free_buffers() const;

 private:
  friend class PixelBuffer;
  PixelBufferPool() = default;
  void give_back(std::uint8_t* bytes);

  // Enough for the frames that wait in a queue and the one a pump delivers, so a steady capture
  // reuses its buffers; more would only hold memory.
  static constexpr std::size_t kSlots = 3;
  std::atomic<std::uint8_t*> slots_[kSlots] = {};
  std::atomic<std::size_t> wanted_size_{0};
};

}  // namespace pelora::desktop_capture
