#include "desktop_capture/capture_frame_handler.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "desktop_capture/capture_errors.hpp"
#include "desktop_capture/frame_size.hpp"

namespace pelora::desktop_capture {
namespace {

std::uint64_t microseconds_since(host::SteadyTime start, host::SteadyTime now) {
  if (now <= start) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
  return static_cast<std::uint64_t>(elapsed);
}

// What a capture holds at once when the page is slowest: the queue's frames, the one a pump is
// handing to the page, and the one being filled.
constexpr std::size_t FRAMES_HELD_AT_ONCE = FRAME_QUEUE_CAPACITY + 2;

}  // namespace

CaptureFrameHandler::CaptureFrameHandler(CaptureTarget target, std::shared_ptr<host::Clock> clock)
    : clock_(std::move(clock)),
      limiter_(target.frame_rate),
      target_(std::move(target)),
      started_at_(clock_->steady_now()),
      buffers_(PixelBufferPool::create(FRAMES_HELD_AT_ONCE)) {}

CaptureFrameHandler::~CaptureFrameHandler() { buffers_->close(); }

std::unique_ptr<CaptureFrameHandler> create_capture_frame_handler(CaptureTarget target,
                                                                  std::shared_ptr<host::Clock> clock) {
  return std::make_unique<CaptureFrameHandler>(std::move(target), std::move(clock));
}

host::Result<void> CaptureFrameHandler::fail(std::string error) {
  fail_frame_queue(*target_.frame_queue, error);
  return host::make_error(std::move(error));
}

host::Result<void> handle_capture_frame(CaptureFrameHandler& handler, CaptureFrame& frame) {
  const host::SteadyTime now = handler.clock_->steady_now();
  if (!handler.limiter_.accepts(now)) return host::ok();

  host::Result<FrameSource> mapped = frame.map();
  if (!mapped) return handler.fail(errors::capture_frame_map_failed + mapped.message());
  const FrameSource& source = *mapped;
  if (source.width == 0 || source.height == 0) return handler.fail(errors::capture_frame_empty);
  // Checked before any byte is read, and whether or not the frame is scaled: a short buffer
  // never reaches the queue.
  if (!frame_source_fits(source)) return handler.fail(errors::capture_frame_invalid);

  const FrameSize size = capture_frame_size(source.width, source.height, handler.target_.width, handler.target_.height);
  PixelBuffer pixels = handler.buffers_->acquire(std::size_t{size.width} * size.height * 4);
  if (size.width == source.width && size.height == source.height) {
    pack_frame_rows(source, pixels.data());
  } else {
    handler.resampler_.resample(source, size, pixels.data());
  }

  handler.limiter_.record(now);
  if (handler.sequence_ != std::numeric_limits<std::uint64_t>::max()) ++handler.sequence_;
  CapturedFrame captured{std::move(pixels), handler.sequence_,
                         microseconds_since(handler.started_at_, handler.clock_->steady_now()), size.width, size.height};
  push_frame(*handler.target_.frame_queue, std::move(captured));
  return host::ok();
}

void handle_capture_closed(CaptureFrameHandler& handler) { close_frame_queue(*handler.target_.frame_queue); }

void handle_capture_failed(CaptureFrameHandler& handler, const std::string& error) {
  (void)handler.fail(errors::capture_frame_map_failed + error);
}

}  // namespace pelora::desktop_capture
