#include "platform/sim/sim_quit_signals.hpp"

namespace platform::sim {

void SimQuitSignals::watch() {
  std::lock_guard lock(mutex_);
  watching_ = true;
}

void SimQuitSignals::set_handler(std::function<void(std::string_view)> on_quit) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(on_quit);
}

void SimQuitSignals::stop() {
  std::lock_guard lock(mutex_);
  watching_ = false;
  stopped_ = true;
}

bool SimQuitSignals::watching() const {
  std::lock_guard lock(mutex_);
  return watching_;
}

bool SimQuitSignals::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool SimQuitSignals::deliver(std::string_view request) {
  // Under the lock, as the real form does: a handler being replaced is never called afterwards.
  std::lock_guard lock(mutex_);
  if (!handler_) return false;
  handler_(request);
  return true;
}

}  // namespace platform::sim
