#include "platform/memory_pages.hpp"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace platform {

void* map_pages(std::size_t size) {
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

void unmap_pages(void* pages, std::size_t size) {
  if (pages != nullptr) ::munmap(pages, size);
}

MappedBytes::MappedBytes(std::size_t size) : size_(size) {
  if (size == 0) return;
  bytes_ = static_cast<std::uint8_t*>(map_pages(size));
  if (bytes_ == nullptr) throw std::bad_alloc();
}

MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
  if (this != &other) {
    unmap_pages(bytes_, size_);
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedBytes::~MappedBytes() { unmap_pages(bytes_, size_); }

}  // namespace platform
