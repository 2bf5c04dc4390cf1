#pragma once
// The UI-process half of shared-buffer delivery, without any toolkit: a small pool of memfd
// slots, each mapped once, and what is known about the receiver in the web process.
//
// Slots belong to the kind of payload (the header's "kind") they were made for, a few per kind,
// so that a page holding its video frames never starves its sound chunks.
//
// A post reserves a free slot, which is filled (by whichever thread copies the payload; the
// slot's memory stays put until the post is sent) and is then in flight until the receiver
// answers. The receiver answers once it has copied the slot into the page's own buffer, so the
// slot is free again from then on: how long the page keeps its buffer, and when its release
// reaches this process, never holds a post back. The receiver maps a slot once; its descriptor
// travels only with the first post that uses the slot in that web process.
//
// Nothing here blocks: a post either gets a slot at once or fails with a clear error, and every
// answer awaited from the web process has a deadline that expire() enforces.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/clock.hpp"
#include "host/result.hpp"
#include "host/shared_buffer_delivery.hpp"

namespace host::gtk {

// As long as the page itself waits for a posted buffer: a web process that stalls for less (a
// loaded machine opening another view in it) must not end a capture that the page would keep.
inline constexpr std::chrono::milliseconds SHARED_BUFFER_RECEIVER_TIMEOUT{5000};

struct SharedBufferPoolOptions {
  std::size_t slots_per_kind = SHARED_BUFFER_SLOTS_PER_KIND;
  // How long the receiver may take to answer a post or a ping.
  Duration receiver_timeout = SHARED_BUFFER_RECEIVER_TIMEOUT;
};

// What the transport sends for one post.
struct SharedBufferPost {
  std::uint64_t post_id = 0;
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;  // changes whenever the slot gets new memory
  std::uint64_t capacity = 0;    // bytes of the slot's memory
  std::uint64_t size = 0;        // bytes of payload at its start
  int fd = -1;                   // the slot's memfd on its first use in this web process, else -1
};

// A slot taken for one post: the payload's bytes go to the start of `memory`.
struct SharedBufferReservation {
  std::uint64_t post_id = 0;
  std::span<std::uint8_t> memory;
};

class SharedBufferPool {
 public:
  enum class Receiver { Unknown, Ready, Unresponsive, Missing };

  explicit SharedBufferPool(std::shared_ptr<Clock> clock, SharedBufferPoolOptions options = {});
  ~SharedBufferPool();
  SharedBufferPool(const SharedBufferPool&) = delete;
  SharedBufferPool& operator=(const SharedBufferPool&) = delete;

  // Takes a free slot of `kind` for `size` bytes. Fails at once when the receiver is not known
  // to be there, is missing, has stopped answering, or every slot of the kind is still on its
  // way to the page.
  Result<SharedBufferReservation> reserve(std::size_t size, const std::string& kind);
  // The reserved slot holds its payload: what to send, after which the post is in flight. None
  // when the reservation is unknown.
  std::optional<SharedBufferPost> filled(std::uint64_t post_id);
  // A reservation that will not be sent: its slot is free again.
  void cancel(std::uint64_t post_id);
  // reserve, copy and filled in one.
  Result<SharedBufferPost> begin_post(std::span<const std::uint8_t> bytes, const std::string& kind);
  // The transport could not send the post at all.
  void send_failed(std::uint64_t post_id);
  // The receiver's answer to a post, which it gives once the slot is copied: `held` when a
  // document took the buffer. Either way the slot is free again.
  void delivered(std::uint64_t post_id, bool held);
  // The receiver could not use the post (it had no mapping of that slot generation).
  void rejected(std::uint64_t post_id);
  // The page released the buffer, dropped it, or its document went away: its slot was free
  // already, but the message shows the receiver alive.
  void released(std::uint64_t post_id);

  // A receiver announced itself (at its start, or answering a ping). A different instance
  // is a new web process: it has none of the slots mapped and holds none of them.
  void receiver_started(std::uint64_t instance);
  // The page's process has no receiver: it turned a message down as unhandled.
  void receiver_missing();
  // The web process is gone.
  void receiver_lost();
  // Whether the transport should send a ping now: the pool is new, or a post found the
  // receiver unknown or unresponsive, and no ping is waiting for its answer. A missing
  // receiver is not asked again; a new web process announces itself.
  bool take_ping();

  // Applies every deadline that has passed: a post or ping without an answer makes the
  // receiver unresponsive, and the slot of such a post gets fresh memory, so that a late
  // reader in the web process never sees it overwritten.
  void expire();
  std::optional<SteadyTime> next_deadline() const;

  Receiver receiver() const { return receiver_; }
  // Posts of `kind` that could take a slot now.
  std::size_t free_slots(const std::string& kind) const;
  std::size_t slot_count() const { return slots_.size(); }
  // The memory behind a slot, for tests.
  std::span<const std::uint8_t> slot_memory(std::uint32_t slot) const;

 private:
  struct Slot;

  Slot* find_post(std::uint64_t post_id);
  Slot* find_sent(std::uint64_t post_id);  // not while it is being filled
  Result<Slot*> pick_slot(std::size_t size, const std::string& kind);
  void abandon(Slot& slot);
  void heard_from_receiver();

  std::shared_ptr<Clock> clock_;
  SharedBufferPoolOptions options_;
  std::vector<std::unique_ptr<Slot>> slots_;
  Receiver receiver_ = Receiver::Unknown;
  std::optional<std::uint64_t> instance_;
  std::uint64_t next_post_id_ = 1;
  bool ping_wanted_ = true;
  std::optional<SteadyTime> ping_deadline_;
};

}  // namespace host::gtk
