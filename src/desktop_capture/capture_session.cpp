#include "desktop_capture/capture_session.hpp"

#include <utility>

#include "desktop_capture/capture_errors.hpp"

namespace pelora::desktop_capture {
namespace {

class HandlerSink final : public platform::ScreenCaptureSink {
 public:
  explicit HandlerSink(std::unique_ptr<CaptureFrameHandler> handler) : handler_(std::move(handler)) {}
  platform::Result<void> frame(platform::ScreenFrame& frame) override {
    return handle_capture_frame(*handler_, frame);
  }
  void closed() override { handle_capture_closed(*handler_); }
  void failed(const std::string& error) override { handle_capture_failed(*handler_, error); }

 private:
  std::unique_ptr<CaptureFrameHandler> handler_;
};

}  // namespace

platform::ScreenCaptureSettings capture_settings(platform::ScreenCaptureSource source, const CaptureTarget& target) {
  platform::ScreenCaptureSettings settings;
  settings.source = source;
  settings.capture_cursor = true;
  settings.min_update_interval = host::Duration{0};
  settings.poll_interval = FrameRateLimiter::frame_interval(target.frame_rate);
  return settings;
}

host::Result<std::shared_ptr<CaptureControl>> start_capture_session(platform::ScreenCapture& layer, platform::ScreenCaptureSource source,
                                                   CaptureTarget target, std::shared_ptr<host::Clock> clock) {
  const platform::ScreenCaptureSettings settings = capture_settings(source, target);
  auto started = layer.start(settings, [target = std::move(target), clock = std::move(clock)]() mutable {
    return std::make_unique<HandlerSink>(create_capture_frame_handler(std::move(target), std::move(clock)));
  });
  if (!started) return host::make_error(errors::capture_start_failed + started.message());
  return std::make_shared<CaptureControl>(std::move(*started));
}

}  // namespace pelora::desktop_capture
