#pragma once
// Turns the frames a screen-capture layer delivers into queued frames of the session: the
// frame-rate limit first (a skipped frame costs one clock read), then the pixels, packed or
// scaled to fit the target with even sides, numbered, time-stamped and queued. A frame that
// cannot be processed fails the queue and ends the capture.
//
// The capture layer creates the handler on its capture thread and calls it there under its own
// lock, so calls never overlap; the handler locks nothing but the queue.
#include <cstdint>
#include <memory>
#include <string>

#include "desktop_capture/frame_queue.hpp"
#include "desktop_capture/frame_rate_limiter.hpp"
#include "desktop_capture/frame_resampler.hpp"
#include "desktop_capture/frame_source.hpp"
#include "desktop_capture/pixel_buffer.hpp"
#include "host/clock.hpp"
#include "host/result.hpp"

namespace pelora::desktop_capture {

inline constexpr std::uint32_t MAX_CAPTURE_WIDTH = 3840;
inline constexpr std::uint32_t MAX_CAPTURE_HEIGHT = 2160;
inline constexpr std::uint32_t MAX_CAPTURE_FRAME_RATE = 60;

// What a capture delivers: at most width x height pixels, at most frame_rate frames a second.
struct CaptureTarget {
  std::shared_ptr<FrameQueue> frame_queue;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;
};

// One frame as the capture layer offers it. Its pixels are read only for a frame the limiter
// accepts, so a skipped frame costs no grab and no copy.
using CaptureFrame = platform::ScreenFrame;

// A frame whose pixels are already at hand.
class MappedCaptureFrame final : public CaptureFrame {
 public:
  explicit MappedCaptureFrame(FrameSource source) : source_(source) {}
  host::Result<FrameSource> map() override { return source_; }

 private:
  FrameSource source_;
};

class CaptureFrameHandler {
 public:
  CaptureFrameHandler(CaptureTarget target, std::shared_ptr<host::Clock> clock);
  // The capture has ended: its frame memory goes back to the system, what a pump still delivers
  // once that frame is freed.
  ~CaptureFrameHandler();
  CaptureFrameHandler(const CaptureFrameHandler&) = delete;
  CaptureFrameHandler& operator=(const CaptureFrameHandler&) = delete;

  const CaptureTarget& target() const { return target_; }
  const FrameRateLimiter& limiter() const { return limiter_; }
  std::uint64_t sequence() const { return sequence_; }

 private:
  friend host::Result<void> handle_capture_frame(CaptureFrameHandler& handler, CaptureFrame& frame);
  friend void handle_capture_closed(CaptureFrameHandler& handler);
  friend void handle_capture_failed(CaptureFrameHandler& handler, const std::string& error);
  host::Result<void> fail(std::string error);

  std::shared_ptr<host::Clock> clock_;
  FrameRateLimiter limiter_;
  std::uint64_t sequence_ = 0;
  CaptureTarget target_;
  host::SteadyTime started_at_;
  std::shared_ptr<PixelBufferPool> buffers_;
  FrameResampler resampler_;
};

// On the capture thread, before the capture starts: `started_at`, the base of every frame's
// timestamp, is now.
std::unique_ptr<CaptureFrameHandler> create_capture_frame_handler(CaptureTarget target,
                                                                  std::shared_ptr<host::Clock> clock);

// Success for a skipped or queued frame; an error text ("capture_frame_map_failed:" and the
// layer's text, "capture_frame_empty", "capture_frame_invalid") has already failed the queue, and
// the layer ends the capture with it.
host::Result<void> handle_capture_frame(CaptureFrameHandler& handler, CaptureFrame& frame);

// The captured window or monitor went away: the queue closes, and nothing else happens.
void handle_capture_closed(CaptureFrameHandler& handler);

// The layer could not go on after the start (its own text): no frame will come, so the queue
// fails with "capture_frame_map_failed:" and that text, which the page reads as the capture's end.
void handle_capture_failed(CaptureFrameHandler& handler, const std::string& error);

}  // namespace pelora::desktop_capture
