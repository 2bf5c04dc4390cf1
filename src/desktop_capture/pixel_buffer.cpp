#include "desktop_capture/pixel_buffer.hpp"

#include <new>
#include <utility>

namespace pelora::desktop_capture {
namespace {

// Each allocation carries its size in a header of one cache line, so a free buffer is a single
// pointer that a slot can exchange atomically, and the pixels start on a cache line.
constexpr std::size_t kHeader = 64;
constexpr std::align_val_t kAlignment{64};

std::uint8_t* allocate_bytes(std::size_t size) {
  auto* block = static_cast<std::uint8_t*>(::operator new(size + kHeader, kAlignment));
  *reinterpret_cast<std::size_t*>(block) = size;
  return block + kHeader;
}

std::size_t size_of(const std::uint8_t* bytes) {
  return *reinterpret_cast<const std::size_t*>(bytes - kHeader);
}

void free_bytes(std::uint8_t* bytes) {
  if (bytes != nullptr) ::operator delete(bytes - kHeader, kAlignment);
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

std::shared_ptr<PixelBufferPool> PixelBufferPool::create() {
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool());
}

PixelBufferPool::~PixelBufferPool() {
  for (auto& slot : slots_) free_bytes(slot.exchange(nullptr));
}

PixelBuffer PixelBufferPool::acquire(std::size_t size) {
  wanted_size_.store(size, std::memory_order_relaxed);
  for (auto& slot : slots_) {
    std::uint8_t* bytes = slot.exchange(nullptr, std::memory_order_acq_rel);
    if (bytes == nullptr) continue;
    if (size_of(bytes) == size) return PixelBuffer(bytes, size, shared_from_this());
    free_bytes(bytes);  // left over from a size the capture no longer has
  }
  return PixelBuffer(allocate_bytes(size), size, shared_from_this());
}

void PixelBufferPool::give_back(std::uint8_t* bytes) {
  if (size_of(bytes) == wanted_size_.load(std::memory_order_relaxed)) {
    for (auto& slot : slots_) {
      std::uint8_t* empty = nullptr;
      if (slot.compare_exchange_strong(empty, bytes, std::memory_order_acq_rel)) return;
    }
  }
  free_bytes(bytes);
}

std::size_t PixelBufferPool::free_buffers() const {
  std::size_t count = 0;
  for (const auto& slot : slots_) count += slot.load(std::memory_order_acquire) != nullptr ? 1 : 0;
  return count;
}

}  // namespace pelora::desktop_capture
