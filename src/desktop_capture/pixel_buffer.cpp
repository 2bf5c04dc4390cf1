#include "desktop_capture/pixel_buffer.hpp"

#include <new>
#include <utility>

#include "platform/memory_pages.hpp"

namespace pelora::desktop_capture {
namespace {

// Each buffer carries its size in a header of one cache line, so a free buffer is a single
// pointer that a slot can exchange atomically, and the pixels start on a cache line.
constexpr std::size_t kHeader = 64;

std::uint8_t* allocate_bytes(std::size_t size) {
  auto* block = static_cast<std::uint8_t*>(platform::map_pages(size + kHeader));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  return block + kHeader;
}

std::size_t size_of(const std::uint8_t* bytes) {
  return *reinterpret_cast<const std::size_t*>(bytes - kHeader);
}

void free_bytes(std::uint8_t* bytes) {
  if (bytes != nullptr) platform::unmap_pages(bytes - kHeader, size_of(bytes) + kHeader);
}

}  // namespace

PixelBuffer::PixelBuffer(std::size_t size) : bytes_(allocate_bytes(size)), size_(size) {}

PixelBuffer::PixelBuffer(std::uint8_t* bytes, std::size_t size, std::shared_ptr<PixelBufferPool> pool)
    : bytes_(bytes), size_(size), pool_(std::move(pool)) {}

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      pool_(std::move(other.pool_)) {}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

PixelBuffer::~PixelBuffer() { release(); }

void PixelBuffer::release() {
  if (bytes_ == nullptr) return;
  if (pool_) {
    pool_->give_back(bytes_);
    pool_.reset();
  } else {
    free_bytes(bytes_);
  }
  bytes_ = nullptr;
  size_ = 0;
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(std::size_t kept) {
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(kept));
}

PixelBufferPool::PixelBufferPool(std::size_t kept)
    : kept_(kept), slots_(std::make_unique<std::atomic<std::uint8_t*>[]>(kept)) {}

PixelBufferPool::~PixelBufferPool() { close(); }

PixelBuffer PixelBufferPool::acquire(std::size_t size) {
  wanted_size_.store(size, std::memory_order_relaxed);
  for (std::size_t i = 0; i < kept_; ++i) {
    std::uint8_t* bytes = slots_[i].exchange(nullptr);
    if (bytes == nullptr) continue;
    if (size_of(bytes) == size) return PixelBuffer(bytes, size, shared_from_this());
    free_bytes(bytes);  // left over from a size the capture no longer has
  }
  return PixelBuffer(allocate_bytes(size), size, shared_from_this());
}

void PixelBufferPool::give_back(std::uint8_t* bytes) {
  if (!closed_.load() && size_of(bytes) == wanted_size_.load(std::memory_order_relaxed)) {
    for (std::size_t i = 0; i < kept_; ++i) {
      std::uint8_t* empty = nullptr;
      if (!slots_[i].compare_exchange_strong(empty, bytes)) continue;
      // A close that ran meanwhile may have emptied the slots before this one was filled: then
      // the buffer is taken out again, by this side or by the close, and goes all the same.
      if (closed_.load()) free_bytes(slots_[i].exchange(nullptr));
      return;
    }
  }
  free_bytes(bytes);
}

void PixelBufferPool::close() {
  closed_.store(true);
  for (std::size_t i = 0; i < kept_; ++i) free_bytes(slots_[i].exchange(nullptr));
}

std::size_t PixelBufferPool::free_buffers() const {
  std::size_t count = 0;
  for (std::size_t i = 0; i < kept_; ++i) count += slots_[i].load() != nullptr ? 1 : 0;
  return count;
}

}  // namespace pelora::desktop_capture
