#pragma once
// Decides which frames of a capture source are delivered, so that the page gets the target
// frame rate and no more.
//
// A frame is due one interval after the previous due time, and is taken up to a tenth of an
// interval early: a source at the target rate whose frames arrive with ordinary jitter is
// delivered whole, where "at least one interval since the last frame" drops every frame that
// comes a little early (about 38 of 60 per second). A late frame keeps the schedule, so the next
// one may catch up; up to nine tenths of an interval late, since the early tenth and the late
// part together make one interval and so any second holds at most one frame more than the rate.
// Later than that, the schedule follows the frame. A frame more than one and a half intervals
// late ends a pause: the schedule restarts one interval after it, so a pause never turns into a
// burst (one frame missing from a jittery source is not yet a pause).
//
// Catching up may take two frames in quick succession, so a source layer must not thin frames
// out by time itself: it would drop frames the limiter takes.
#include <cstdint>
#include <optional>

#include "host/clock.hpp"

namespace pelora::desktop_capture {

class FrameRateLimiter {
 public:
  explicit FrameRateLimiter(std::uint32_t frame_rate);

  // One second divided by the rate, to the nearest nanosecond (16,666,667 ns at 60).
  static host::Duration frame_interval(std::uint32_t frame_rate);

  host::Duration interval() const { return interval_; }
  // Whether a frame arriving at `now` is to be delivered. The first frame always is.
  bool accepts(host::SteadyTime now) const;
  // The frame that `accepts` took was delivered; a frame that failed is not recorded.
  void record(host::SteadyTime now);

 private:
  host::Duration interval_;
  host::Duration early_allowance_;
  host::Duration late_allowance_;
  host::Duration pause_;
  std::optional<host::SteadyTime> next_due_;
};

}  // namespace pelora::desktop_capture
