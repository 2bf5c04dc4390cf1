/*
 * Lends out buffers filled with copies of frame bytes and gets them back through the deleter of
 * the shared pointer it returns. The mutex guards just the list of free buffers; a buffer taken
 * from it belongs to one caller, so resizing and copying run unlocked.
 */
#include "desktop_capture/frame_payloads.hpp"

#include <cstring>

namespace pelora::desktop_capture {

std::shared_ptr<FramePayloads> FramePayloads::create() { return std::shared_ptr<FramePayloads>(new FramePayloads()); }

std::shared_ptr<const host::Bytes> FramePayloads::copy_of(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<host::Bytes> bytes;
  {
    std::lock_guard lock(mutex_);
    // One of the right size first: another size grows or shrinks the buffer it takes.
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if ((*it)->size() == size) {
        bytes = std::move(*it);
        free_.erase(it);
        break;
      }
    }
    if (!bytes && !free_.empty()) {
      bytes = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!bytes) bytes = std::make_unique<host::Bytes>();
  bytes->resize(size);
  if (size > 0) std::memcpy(bytes->data(), data, size);
  // The deleter holds the pool weakly, so a buffer still in use does not keep the pool alive. This
  // needs a pool owned by a shared pointer, which `create` ensures.
  std::weak_ptr<FramePayloads> pool = weak_from_this();
  return std::shared_ptr<const host::Bytes>(bytes.release(), [pool](const host::Bytes* done) {
    auto* owned = const_cast<host::Bytes*>(done);
    if (auto alive = pool.lock()) {
      alive->give_back(owned);
    } else {
      delete owned;
    }
  });
}

void FramePayloads::give_back(host::Bytes* bytes) {
  // Ownership is taken before the lock, so a surplus buffer is freed after the mutex is released.
  // With two buffers already kept, a third is freed here.
  std::unique_ptr<host::Bytes> owned(bytes);
  std::lock_guard lock(mutex_);
  if (free_.size() < kKept) free_.push_back(std::move(owned));
}

std::size_t FramePayloads::free_buffers() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

}  // namespace pelora::desktop_capture
