#include "desktop_capture/shared_buffer_dispatch.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "desktop_capture/capture_errors.hpp"
#include "host/log.hpp"

namespace pelora::desktop_capture {
namespace {

// The codes a post's failure may begin with; the page hears only the code.
constexpr std::array<const char*, 6> delivery_codes{
    errors::shared_buffer_environment_unavailable, errors::shared_buffer_create_failed,
    errors::shared_buffer_map_failed,              errors::shared_buffer_webview_unavailable,
    errors::shared_buffer_post_failed,             errors::shared_buffer_dispatch_timeout};
// What the page hears when the framework's event loop takes no more work.
constexpr const char* webview_unreachable_text = "runtime error: failed to send message to the webview";

}  // namespace

std::string encode_payload_header(const host::Json& header) {
  // Texts stay as they are (no \u escapes) and an invalid byte becomes U+FFFD rather than
  // aborting the delivery.
  return header.dump(-1, ' ', false, host::Json::error_handler_t::replace);
}

std::string video_frame_header(const std::string& capture_session_id, const DesktopCaptureFrameInfo& frame) {
  host::Json header = host::Json::object();
  header["kind"] = VIDEO_FRAME_KIND;
  header["captureSessionId"] = capture_session_id;
  header["sequence"] = frame.sequence;
  header["width"] = frame.width;
  header["height"] = frame.height;
  header["timestampUs"] = frame.timestamp_us;
  header["format"] = "BGRA";
  return encode_payload_header(header);
}

namespace {

// The one result of a post step, from the main thread to the waiter on the blocking pool. A step
// dropped unrun closes it, which ends the wait at once.
class SharedBufferReply {
 public:
  void send(host::Result<void> result) {
    {
      std::lock_guard lock(mutex_);
      if (result_ || closed_) return;
      result_.emplace(std::move(result));
    }
    arrived_.request_stop();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) dropped_ = true;
      closed_ = true;
    }
    arrived_.request_stop();
  }
  host::Result<void> wait(host::Clock& clock, host::Duration timeout) {
    (void)clock.sleep_for(timeout, arrived_.get_token());
    std::lock_guard lock(mutex_);
    closed_ = true;  // a late result is dropped
    if (result_) return std::move(*result_);
    if (dropped_) return host::shared_buffer_dropped("the post was dropped unrun");
    return host::shared_buffer_error(errors::shared_buffer_dispatch_timeout, "no outcome of the post within the wait");
  }

 private:
  std::mutex mutex_;
  std::optional<host::Result<void>> result_;
  bool closed_ = false;
  bool dropped_ = false;
  std::stop_source arrived_;
};

// What the main thread is handed: the target, the header and the payload, and the sending end.
struct PostStep {
  host::Window window;
  std::string header;
  host::SharedBufferPayload payload;
  std::shared_ptr<SharedBufferReply> reply;
  bool ran = false;

  ~PostStep() {
    // Dropped unrun: nothing will ever answer.
    if (reply && !ran) reply->close();
  }
  void run() {
    // Without its web view the step is dropped as it stands: the wait ends at once.
    if (!window.valid()) return;
    ran = true;
    window.post_shared_buffer(std::move(payload), std::move(header),
                              [reply = reply](host::Result<void> outcome) { reply->send(std::move(outcome)); });
  }
};

}  // namespace

host::Result<void> delivery_outcome(host::Result<void> posted) {
  if (posted) return host::ok();
  const std::string& text = posted.message();
  const std::string_view code = std::string_view(text).substr(0, text.find(':'));
  for (const char* known : delivery_codes)
    if (code == known) return host::make_error(known);
  if (text == "window not found") return host::make_error(errors::shared_buffer_dispatch_timeout);
  return host::make_error(errors::shared_buffer_post_failed);
}

void dispatch_shared_buffer(const host::AppHandle& app, const host::Window& window, std::string header,
                            host::SharedBufferPayload payload, SharedBufferDelivered delivered) {
  auto reply = std::make_shared<SharedBufferReply>();
  auto step = std::make_shared<PostStep>();
  step->window = window;
  step->header = std::move(header);
  step->payload = std::move(payload);
  step->reply = reply;
  auto queued = app.run_on_main_thread([step]() mutable {
    step->run();
    step.reset();
  });
  if (!queued) {
    delivered(host::make_error(std::string(errors::shared_buffer_dispatch_failed) + webview_unreachable_text));
    return;
  }
  step.reset();
  auto clock = app.runtime().shared_clock();
  app.runtime().spawn_blocking_then(
      [reply, clock] { return reply->wait(*clock, std::chrono::seconds(SHARED_BUFFER_REPLY_TIMEOUT_SECS)); },
      [label = window.label(), delivered = std::move(delivered)](host::Result<host::Result<void>> waited) mutable {
        if (!waited) return delivered(waited.error());
        // The page ends its capture on the code; the log keeps what happened.
        if (!*waited) host::log::warn("a shared buffer for window {} was not delivered: {}", label, waited->message());
        delivered(delivery_outcome(std::move(*waited)));
      });
}

}  // namespace pelora::desktop_capture
