#pragma once
// Time as the program sees it. Every count-down and time-out goes through a Clock so that
// tests can drive them exactly with FakeClock.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>

namespace host {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual SystemTime system_now() const = 0;
  // Blocks the calling thread until `d` has passed; returns false when `stop` was requested first.
  virtual bool sleep_for(Duration d, std::stop_token stop = {}) = 0;
};

class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  bool sleep_for(Duration d, std::stop_token stop = {}) override;
};

// Time stands still until a test advances it. Sleepers wake exactly when their deadline is reached.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SystemTime system_start = SystemTime(std::chrono::seconds(1'700'000'000)));
  SteadyTime steady_now() const override;
  SystemTime system_now() const override;
  bool sleep_for(Duration d, std::stop_token stop = {}) override;

  void advance(Duration d);
  std::size_t sleepers() const;
  // Waits (in real time, at most `real_timeout`) until at least `count` threads sleep on this clock.
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  Duration elapsed_{0};
  SystemTime system_start_;
  std::size_t sleepers_ = 0;
};

}  // namespace host
