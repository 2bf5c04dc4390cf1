#pragma once
// Memory in whole pages straight from the system, for buffers of megabytes that come and go with
// a capture. The C library's allocator keeps such blocks once they are freed, in the arena of the
// thread that made them (every capture has a thread of its own), where a later capture seldom
// finds them; pages given back here leave the process at once.
#include <cstddef>
#include <cstdint>

namespace platform {

// At least `size` bytes, zero-filled and page-aligned; null when the system has no memory for them.
void* map_pages(std::size_t size);

// Gives back what map_pages(size) gave; null is ignored.
void unmap_pages(void* pages, std::size_t size);

// Bytes in pages of their own, given back to the system when they go.
class MappedBytes {
 public:
  MappedBytes() = default;
  // Zero-filled; throws std::bad_alloc when the system has no memory for them.
  explicit MappedBytes(std::size_t size);
  MappedBytes(MappedBytes&& other) noexcept;
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes();

  std::uint8_t* data() { return bytes_; }
  const std::uint8_t* data() const { return bytes_; }
  std::size_t size() const { return size_; }
  std::uint8_t& operator[](std::size_t at) { return bytes_[at]; }
  std::uint8_t operator[](std::size_t at) const { return bytes_[at]; }

 private:
  std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform
