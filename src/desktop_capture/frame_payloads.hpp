#pragma once
// The bytes a frame pump hands to the shared-buffer transport, recycled.
//
// The transport takes a copy of each frame and lets go of it once the bytes are in the page's
// slot. A fresh copy per frame is a fresh mapping at 4K (33 MB, above the allocator's mapping
// threshold): a page fault every 4 KiB and the kernel zeroing it, which cost a pump 19 ms a frame
// against 3 ms for the copy into memory it has touched before. The pool keeps the buffers the
// transport gave back and fills them again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/types.hpp"

namespace pelora::desktop_capture {

class FramePayloads : public std::enable_shared_from_this<FramePayloads> {
 public:
  static std::shared_ptr<FramePayloads> create();

  // A copy of `size` bytes at `data`, in a buffer that comes back here when its last holder lets
  // go (on whatever thread that is). A copy made after the pool is gone is simply freed.
  std::shared_ptr<const host::Bytes> copy_of(const std::uint8_t* data, std::size_t size);
  std::size_t free_buffers() const;

 private:
  FramePayloads() = default;
  void give_back(host::Bytes* bytes);

  // The one the page's slot is being filled from and the next frame's: more only hold memory.
  static constexpr std::size_t kKept = 2;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<host::Bytes>> free_;
};

}  // namespace pelora::desktop_capture
