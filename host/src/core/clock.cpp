#include "host/clock.hpp"

#include <thread>

namespace host {

bool SystemClock::sleep_for(Duration d, std::stop_token stop) {
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  auto deadline = std::chrono::steady_clock::now() + d;
  return !cv.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
}

FakeClock::FakeClock(SystemTime system_start) : system_start_(system_start) {}

SteadyTime FakeClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(elapsed_ + std::chrono::hours(1)));
}

SystemTime FakeClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_start_ + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
}

bool FakeClock::sleep_for(Duration d, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const Duration deadline = elapsed_ + d;
  ++sleepers_;
  changed_.notify_all();
  bool woke = changed_.wait(lock, stop, [&] { return elapsed_ >= deadline; });
  --sleepers_;
  changed_.notify_all();
  return woke;
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  elapsed_ += d;
  changed_.notify_all();
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool FakeClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + real_timeout;
  return changed_.wait_until(lock, deadline, [&] { return sleepers_ >= count; });
}

}  // namespace host
