#include "shared_buffer_pool.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace host::gtk {

namespace {

std::size_t page_size() {
  static const std::size_t size = [] {
    long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
  }();
  return size;
}

std::size_t capacity_for(std::size_t size) {
  std::size_t page = page_size();
  return std::max(page, (size + page - 1) / page * page);
}

namespace codes = shared_buffer_codes;

Error errno_error(const char* code, const char* call) {
  return shared_buffer_error(code, std::string(call) + " failed: " + std::strerror(errno));
}

}  // namespace

struct SharedBufferPool::Slot {
  // Filling: reserved and being written, by a thread other than the pool's perhaps; its memory
  // stays as it is until the post is sent or cancelled.
  enum class State { Free, Filling, InFlight };

  std::uint32_t index = 0;
  std::string kind;
  std::size_t size = 0;
  std::uint32_t generation = 0;
  int fd = -1;
  std::uint8_t* memory = nullptr;
  std::size_t capacity = 0;
  State state = State::Free;
  std::uint64_t post_id = 0;
  SteadyTime deadline{};
  bool mapped_by_receiver = false;

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { unmap(); }

  void unmap() {
    if (memory != nullptr) ::munmap(memory, capacity);
    if (fd >= 0) ::close(fd);
    memory = nullptr;
    fd = -1;
    capacity = 0;
  }

  // New memory for the slot. The receiver maps it read-only and cannot resize it: the seals
  // keep a web process from cutting the memory short under the UI process's own mapping.
  Result<void> allocate(std::size_t bytes) {
    int new_fd = ::memfd_create("pelora-shared-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (new_fd < 0) return errno_error(codes::create_failed, "memfd_create");
    if (::ftruncate(new_fd, static_cast<off_t>(bytes)) != 0) {
      auto error = errno_error(codes::create_failed, "ftruncate");
      ::close(new_fd);
      return error;
    }
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, new_fd, 0);
    if (mapped == MAP_FAILED) {
      auto error = errno_error(codes::map_failed, "mmap");
      ::close(new_fd);
      return error;
    }
    // Future writes are sealed off after our own writable mapping exists: it stays usable, and
    // no other process can map the memory writable. Older kernels lack that seal.
    if (::fcntl(new_fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
      ::fcntl(new_fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    }
    unmap();
    fd = new_fd;
    memory = static_cast<std::uint8_t*>(mapped);
    capacity = bytes;
    ++generation;
    mapped_by_receiver = false;
    return {};
  }

  void make_free() {
    state = State::Free;
    post_id = 0;
  }
};

SharedBufferPool::SharedBufferPool(std::shared_ptr<Clock> clock, SharedBufferPoolOptions options)
    : clock_(std::move(clock)), options_(options) {}

SharedBufferPool::~SharedBufferPool() = default;

Result<SharedBufferReservation> SharedBufferPool::reserve(std::size_t size, const std::string& kind) {
  if (receiver_ == Receiver::Missing) {
    return shared_buffer_error(codes::environment_unavailable,
                               "the page's web process has no shared-buffer receiver (its extension did not load)");
  }
  if (receiver_ != Receiver::Ready) {
    ping_wanted_ = true;
    if (receiver_ == Receiver::Unknown) {
      return shared_buffer_error(codes::webview_unavailable, "the page's shared-buffer receiver has not announced itself");
    }
    // A receiver that stopped answering may take the post late or never: its outcome does not
    // come in time, as when the post itself waits too long.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.receiver_timeout).count();
    return shared_buffer_error(codes::dispatch_timeout,
                               "the page's shared-buffer receiver did not answer within " + std::to_string(ms) + " ms");
  }
  auto picked = pick_slot(size, kind);
  if (!picked) return picked.error();
  Slot& slot = **picked;
  slot.state = Slot::State::Filling;
  slot.post_id = next_post_id_++;
  slot.size = size;
  return SharedBufferReservation{slot.post_id, {slot.memory, size}};
}

std::optional<SharedBufferPost> SharedBufferPool::filled(std::uint64_t post_id) {
  Slot* slot = find_post(post_id);
  if (slot == nullptr || slot->state != Slot::State::Filling) return std::nullopt;
  slot->state = Slot::State::InFlight;
  slot->deadline = clock_->steady_now() + options_.receiver_timeout;

  SharedBufferPost post;
  post.post_id = slot->post_id;
  post.slot = slot->index;
  post.generation = slot->generation;
  post.capacity = slot->capacity;
  post.size = slot->size;
  post.fd = slot->mapped_by_receiver ? -1 : slot->fd;
  slot->mapped_by_receiver = true;
  return post;
}

void SharedBufferPool::cancel(std::uint64_t post_id) {
  Slot* slot = find_post(post_id);
  if (slot != nullptr && slot->state == Slot::State::Filling) slot->make_free();
}

Result<SharedBufferPost> SharedBufferPool::begin_post(std::span<const std::uint8_t> bytes, const std::string& kind) {
  auto reserved = reserve(bytes.size(), kind);
  if (!reserved) return reserved.error();
  if (!bytes.empty()) std::memcpy(reserved->memory.data(), bytes.data(), bytes.size());
  return *filled(reserved->post_id);
}

Result<SharedBufferPool::Slot*> SharedBufferPool::pick_slot(std::size_t size, const std::string& kind) {
  Slot* best = nullptr;
  std::size_t of_kind = 0;
  // A slot the receiver has mapped already saves sending and mapping; among those, the
  // smallest that fits keeps the big ones for big payloads.
  for (auto& slot : slots_) {
    if (slot->kind != kind) continue;
    ++of_kind;
    if (slot->state != Slot::State::Free || slot->memory == nullptr || slot->capacity < size) continue;
    if (best == nullptr || (slot->mapped_by_receiver && !best->mapped_by_receiver) ||
        (slot->mapped_by_receiver == best->mapped_by_receiver && slot->capacity < best->capacity)) {
      best = slot.get();
    }
  }
  if (best != nullptr) return best;

  if (of_kind < options_.slots_per_kind) {
    auto slot = std::make_unique<Slot>();
    slot->index = static_cast<std::uint32_t>(slots_.size());
    slot->kind = kind;
    auto allocated = slot->allocate(capacity_for(size));
    if (!allocated) return allocated.error();
    slots_.push_back(std::move(slot));
    return slots_.back().get();
  }

  // Every slot is too small or taken: a free one grows.
  for (auto& slot : slots_) {
    if (slot->kind != kind || slot->state != Slot::State::Free) continue;
    auto allocated = slot->allocate(capacity_for(size));
    if (!allocated) return allocated.error();
    return slot.get();
  }
  return shared_buffers_in_flight(kind, of_kind);
}

SharedBufferPool::Slot* SharedBufferPool::find_post(std::uint64_t post_id) {
  for (auto& slot : slots_) {
    if (slot->state != Slot::State::Free && slot->post_id == post_id) return slot.get();
  }
  return nullptr;
}

SharedBufferPool::Slot* SharedBufferPool::find_sent(std::uint64_t post_id) {
  Slot* slot = find_post(post_id);
  return slot != nullptr && slot->state != Slot::State::Filling ? slot : nullptr;
}

void SharedBufferPool::send_failed(std::uint64_t post_id) {
  if (Slot* slot = find_sent(post_id)) {
    slot->make_free();
    slot->mapped_by_receiver = false;
  }
}

void SharedBufferPool::delivered(std::uint64_t post_id, bool /*held*/) {
  heard_from_receiver();
  // The page reads its own copy; whether it took one or not, nothing reads the slot any more.
  Slot* slot = find_sent(post_id);
  if (slot != nullptr && slot->state == Slot::State::InFlight) slot->make_free();
}

void SharedBufferPool::rejected(std::uint64_t post_id) {
  heard_from_receiver();
  if (Slot* slot = find_sent(post_id)) {
    slot->make_free();
    slot->mapped_by_receiver = false;
  }
}

void SharedBufferPool::released(std::uint64_t /*post_id*/) {
  // The release of a buffer whose slot went back with the answer to its post, and may carry
  // another post by now: only a sign of life.
  heard_from_receiver();
}

void SharedBufferPool::receiver_started(std::uint64_t instance) {
  ping_deadline_.reset();
  receiver_ = Receiver::Ready;
  if (instance_ == instance) return;
  instance_ = instance;
  for (auto& slot : slots_) {
    if (slot->state == Slot::State::InFlight) {
      abandon(*slot);
    } else {
      if (slot->state != Slot::State::Filling) slot->make_free();
      slot->mapped_by_receiver = false;
    }
  }
}

void SharedBufferPool::receiver_missing() {
  receiver_ = Receiver::Missing;
  ping_deadline_.reset();
  ping_wanted_ = false;
}

void SharedBufferPool::receiver_lost() {
  receiver_ = Receiver::Unknown;
  instance_.reset();
  ping_deadline_.reset();
  // Nothing reads the old process's mappings any more, so the memory can be reused as it is.
  for (auto& slot : slots_) {
    if (slot->state != Slot::State::Filling) slot->make_free();
    slot->mapped_by_receiver = false;
  }
}

bool SharedBufferPool::take_ping() {
  if (!ping_wanted_ || ping_deadline_ || receiver_ == Receiver::Ready || receiver_ == Receiver::Missing) return false;
  ping_wanted_ = false;
  ping_deadline_ = clock_->steady_now() + options_.receiver_timeout;
  return true;
}

void SharedBufferPool::heard_from_receiver() {
  if (receiver_ == Receiver::Unresponsive) receiver_ = Receiver::Ready;
}

void SharedBufferPool::abandon(Slot& slot) {
  // The web process may still copy from the old memory; a fresh block keeps it intact. When no
  // fresh block can be had the slot stays empty until a later post allocates it again.
  if (!slot.allocate(slot.capacity)) {
    slot.unmap();
    slot.mapped_by_receiver = false;
  }
  slot.make_free();
}

void SharedBufferPool::expire() {
  auto now = clock_->steady_now();
  if (ping_deadline_ && *ping_deadline_ <= now) {
    ping_deadline_.reset();
    receiver_ = Receiver::Unresponsive;
  }
  std::vector<Slot*> late;
  for (auto& slot : slots_) {
    if (slot->state == Slot::State::InFlight && slot->deadline <= now) late.push_back(slot.get());
  }
  for (Slot* slot : late) abandon(*slot);
  if (!late.empty() && receiver_ != Receiver::Missing) receiver_ = Receiver::Unresponsive;
}

std::optional<SteadyTime> SharedBufferPool::next_deadline() const {
  std::optional<SteadyTime> next = ping_deadline_;
  for (const auto& slot : slots_) {
    if (slot->state == Slot::State::InFlight && (!next || slot->deadline < *next)) next = slot->deadline;
  }
  return next;
}

std::size_t SharedBufferPool::free_slots(const std::string& kind) const {
  std::size_t of_kind = 0, free = 0;
  for (const auto& slot : slots_) {
    if (slot->kind != kind) continue;
    ++of_kind;
    if (slot->state == Slot::State::Free) ++free;
  }
  return free + (options_.slots_per_kind - std::min(options_.slots_per_kind, of_kind));
}

std::span<const std::uint8_t> SharedBufferPool::slot_memory(std::uint32_t slot) const {
  if (slot >= slots_.size()) return {};
  return {slots_[slot]->memory, slots_[slot]->capacity};
}

}  // namespace host::gtk
