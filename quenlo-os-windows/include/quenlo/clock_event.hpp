#pragma once
// An event that one thread waits for with a time-out measured on a host::Clock, so that a fake
// clock drives every time-out of the sound layer in tests. Any thread may signal it, also after
// the waiter has given up: whoever signals holds its own reference.
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "host/clock.hpp"

namespace quenlo {

class ClockEvent {
 public:
  enum class Reset { Manual, Automatic };
  explicit ClockEvent(Reset reset) : reset_(reset) {}

  void signal() {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    changed_.notify_one();
    if (waiter_) waiter_->request_stop();
  }

  // True when the event was signalled within `timeout`; an automatic event is reset by the wait.
  bool wait(host::Clock& clock, host::Duration timeout) {
    std::unique_lock lock(mutex_);
    // The real clock waits here and allocates nothing, which the capture loop relies on between
    // packets; any other clock is asked to sleep, cut short when the event is signalled.
    if (dynamic_cast<host::SystemClock*>(&clock) != nullptr) {
      changed_.wait_for(lock, timeout, [&] { return signalled_; });
      return take_locked();
    }
    if (take_locked()) return true;
    std::stop_source wake;
    waiter_ = &wake;
    lock.unlock();
    clock.sleep_for(timeout, wake.get_token());
    lock.lock();
    waiter_ = nullptr;
    return take_locked();
  }

 private:
  bool take_locked() {
    if (!signalled_) return false;
    if (reset_ == Reset::Automatic) signalled_ = false;
    return true;
  }

  const Reset reset_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
  std::stop_source* waiter_ = nullptr;
};

}  // namespace quenlo
