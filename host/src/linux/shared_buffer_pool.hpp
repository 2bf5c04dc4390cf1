#pragma once
// The UI-process half of shared-buffer delivery, without any toolkit: a small pool of memfd
// slots, each mapped once, and what is known about the receiver in the web process.
//
// A post copies the payload into a free slot and is then in flight until the receiver answers.
// A delivered buffer keeps its slot until the page releases it (or drops it, or its document
// goes away). The receiver maps a slot once; its descriptor travels only with the first post
// that uses the slot in that web process.
//
// Nothing here blocks: a post either gets a slot at once or fails with a clear error, and every
// answer awaited from the web process has a deadline that expire() enforces.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "host/clock.hpp"
#include "host/result.hpp"

namespace host::gtk {

inline constexpr std::size_t SHARED_BUFFER_SLOT_COUNT = 3;
inline constexpr std::chrono::milliseconds SHARED_BUFFER_RECEIVER_TIMEOUT{3000};

// Codes that begin the error text of a failed post ("<code>: <what happened>").
inline constexpr const char* SHARED_BUFFER_POOL_EXHAUSTED = "shared_buffer_pool_exhausted";
inline constexpr const char* SHARED_BUFFER_RECEIVER_TIMED_OUT = "shared_buffer_receiver_timeout";
inline constexpr const char* SHARED_BUFFER_RECEIVER_NOT_READY = "shared_buffer_receiver_not_ready";
inline constexpr const char* SHARED_BUFFER_RECEIVER_MISSING = "shared_buffer_receiver_missing";
inline constexpr const char* SHARED_BUFFER_CREATE_FAILED = "shared_buffer_create_failed";
inline constexpr const char* SHARED_BUFFER_INVALID_HEADER = "shared_buffer_invalid_header";
inline constexpr const char* SHARED_BUFFER_POST_FAILED = "shared_buffer_post_failed";

struct SharedBufferPoolOptions {
  std::size_t slot_count = SHARED_BUFFER_SLOT_COUNT;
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

class SharedBufferPool {
 public:
  enum class Receiver { Unknown, Ready, Unresponsive, Missing };

  explicit SharedBufferPool(std::shared_ptr<Clock> clock, SharedBufferPoolOptions options = {});
  ~SharedBufferPool();
  SharedBufferPool(const SharedBufferPool&) = delete;
  SharedBufferPool& operator=(const SharedBufferPool&) = delete;

  // Copies `bytes` into a free slot, which is then in flight. Fails at once when the receiver
  // is not known to be there, is missing, has stopped answering, or every slot is taken.
  Result<SharedBufferPost> begin_post(std::span<const std::uint8_t> bytes);
  // The transport could not send the post at all.
  void send_failed(std::uint64_t post_id);
  // The receiver's answer to a post: `held` when a document took the buffer.
  void delivered(std::uint64_t post_id, bool held);
  // The receiver could not use the post (it had no mapping of that slot generation).
  void rejected(std::uint64_t post_id);
  // The page released the buffer, dropped it, or its document went away.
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
  std::size_t free_slots() const;
  std::size_t slot_count() const { return slots_.size(); }
  // The memory behind a slot, for tests.
  std::span<const std::uint8_t> slot_memory(std::uint32_t slot) const;

 private:
  struct Slot;

  Slot* find_post(std::uint64_t post_id);
  Result<Slot*> pick_slot(std::size_t size);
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
