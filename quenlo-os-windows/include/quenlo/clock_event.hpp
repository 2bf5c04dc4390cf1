#pragma once
// An event that one thread waits for with a time-out measured on a host::Clock, so that a fake
// clock drives every time-out of the sound layer in tests. Any thread may signal it, also after
// the waiter has given up: whoever signals holds its own reference.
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
    if (waiter_) waiter_->request_stop();
  }

  // True when the event was signalled within `timeout`; an automatic event is reset by the wait.
  bool wait(host::Clock& clock, host::Duration timeout) {
    std::stop_source wake;
    {
      std::lock_guard lock(mutex_);
      if (take_locked()) return true;
      waiter_ = &wake;
    }
    clock.sleep_for(timeout, wake.get_token());
    std::lock_guard lock(mutex_);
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
  bool signalled_ = false;
  std::stop_source* waiter_ = nullptr;
};

}  // namespace quenlo
