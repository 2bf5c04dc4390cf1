#pragma once
// Memory in whole pages straight from the system, for buffers of megabytes that come and go with
// a capture. The C library's allocator keeps such blocks once they are freed, in the arena of the
// thread that made them (every capture has a thread of its own), where a later capture seldom
// finds them; pages given back here leave the process at once.
#include <cstddef>

namespace platform {

// At least `size` bytes, zero-filled and page-aligned; null when the system has no memory for them.
void* map_pages(std::size_t size);

// Gives back what map_pages(size) gave; null is ignored.
void unmap_pages(void* pages, std::size_t size);

}  // namespace platform
