#pragma once
// The owned bytes of one frame, and the pool that lends them.
//
// A frame buffer at 4K is 33 MB. Each is mapped from the system on its own and given back to it
// when it is done with, never left to the C library's allocator: that keeps a freed block of this
// size in the arena of the thread that made it, and as every capture has a thread of its own, a
// program that shares again and again would keep a few frames' worth for every share. A fresh
// buffer costs a page fault every 4 KiB on first touch, more than the copy into it, so while a
// capture runs its buffers go back to its pool when their frame is freed, wherever that happens
// (the queue, a pump, the transport, a failed post), and the next frame of the same size takes one
// of them. Once the capture has ended, its pool keeps nothing.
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

// Keeps up to `kept` free buffers of the size last asked for. Taking and giving back never lock,
// so a frame may be freed under any mutex (the frame queue's is a leaf) and on any thread.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  static std::shared_ptr<PixelBufferPool> create(std::size_t kept);
  ~PixelBufferPool();
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

  // Uninitialised bytes: every caller overwrites the whole buffer.
  PixelBuffer acquire(std::size_t size);
  std::size_t free_buffers() const;
  // The capture has ended: the free buffers go back to the system now, and every buffer still
  // out goes back once its frame is freed.
  void close();

 private:
  friend class PixelBuffer;
  explicit PixelBufferPool(std::size_t kept);
  void give_back(std::uint8_t* bytes);

  std::size_t kept_;
  std::unique_ptr<std::atomic<std::uint8_t*>[]> slots_;
  std::atomic<std::size_t> wanted_size_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace pelora::desktop_capture
