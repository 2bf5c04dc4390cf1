/*
 * Thins a stream of frames to a chosen rate by tracking when the next one is due. `accepts` only
 * tests a time, and `record` moves the due time on, so it has to be called for each frame taken.
 */
#include "desktop_capture/frame_rate_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace pelora::desktop_capture {

// A rate of 0 counts as 1, which avoids dividing by zero; 60 gives 16,666,667 ns.
host::Duration FrameRateLimiter::frame_interval(std::uint32_t frame_rate) {
  const double nanoseconds = 1e9 / static_cast<double>(std::max<std::uint32_t>(frame_rate, 1));
  return host::Duration(static_cast<host::Duration::rep>(std::llround(nanoseconds)));
}

// At 100 frames a second the interval is 10 ms, the early allowance 1 ms, the late allowance 9 ms
// and the pause 15 ms.
FrameRateLimiter::FrameRateLimiter(std::uint32_t frame_rate)
    : interval_(frame_interval(frame_rate)), early_allowance_(interval_ / 10), late_allowance_(interval_ - early_allowance_),
      pause_(interval_ + interval_ / 2) {}

bool FrameRateLimiter::accepts(host::SteadyTime now) const {
  return !next_due_ || now >= *next_due_ - early_allowance_;
}

void FrameRateLimiter::record(host::SteadyTime now) {
  if (!next_due_) {
    next_due_ = now + interval_;
    return;
  }
  const host::Duration late = now - *next_due_;
  if (late > pause_) {
    next_due_ = now + interval_;  // after a pause: no catching up
  } else {
    // Small delays keep the schedule: at 100 frames a second, due at 100 ms and taken at 105, the
    // next is due at 110. Taken at 112, it is due at 113, so the backlog stays bounded.
    next_due_ = std::max(*next_due_, now - late_allowance_) + interval_;
  }
}

}  // namespace pelora::desktop_capture
