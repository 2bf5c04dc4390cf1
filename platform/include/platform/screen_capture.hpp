#pragma once
// Live frames of a monitor or a window, delivered on a capture thread of the layer's own.
//
// The layer's contract, whatever form serves it (simulated, X11, Windows):
// - `start` creates the program's sink on the new capture thread (so whatever the sink takes as
//   "now" at creation is taken there, before the capture exists), starts the capture and returns
//   only once frames can come, or once the thread has ended without starting.
// - Every sink call runs on the capture thread, one at a time. A frame is offered before its
//   pixels are read: a sink that skips it costs the layer no grab and no copy.
// - The layer never thins frames out by time itself beyond `min_update_interval`, and it delivers
//   a frame for every change of content (damage) it sees, at most one per interval.
// - A sink error ends the capture: no further frame is offered, and the thread ends with
//   "Frame handler error: " and the text. The captured window or monitor going away is reported
//   once through `closed`, after which the thread ends normally.
// - Once started, a capture never ends unseen: a loop that fails by itself (not halted, and not
//   through the sink) is reported once through `failed` with the text the stop gives after
//   SCREEN_CAPTURE_ERROR_PREFIX, so whoever waits for frames learns of it at once.
// - `stop` halts, wakes and joins the thread. Its failure texts (they reach the page after
//   "capture_stop_failed:") are FAILED_TO_POST, FAILED_TO_JOIN, or CAPTURE_ERROR_PREFIX and the
//   thread's own failure text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/result.hpp"

namespace platform {

enum class ScreenCaptureKind { Monitor, Window };

struct ScreenCaptureSource {
  ScreenCaptureKind kind = ScreenCaptureKind::Monitor;
  // A window: its X window id (the client's window, not the window manager's frame). A monitor:
  // its RandR monitor name atom.
  std::uint64_t handle = 0;
};

struct ScreenCaptureSettings {
  ScreenCaptureSource source;
  bool capture_cursor = true;
  // At most one frame per interval; zero delivers every change.
  std::chrono::nanoseconds min_update_interval{0};
  // How often the layer looks for what sends no event (the pointer moving, a change it offered
  // while the sink was not taking frames); zero lets the layer choose.
  std::chrono::nanoseconds poll_interval{0};
};

// The pixels of one frame: blue, green, red and a fourth byte, row y at pixels + y * stride.
struct ScreenPixels {
  const std::uint8_t* pixels = nullptr;
  std::size_t length = 0;  // bytes readable from `pixels`
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  // The fourth byte is not alpha (an X image of depth 24 leaves it undefined): the reader makes
  // every pixel opaque while it copies.
  bool alpha_undefined = false;
};

class ScreenFrame {
 public:
  virtual ~ScreenFrame() = default;
  // Grabs the pixels, valid until the sink call returns; an error is the layer's own text.
  virtual Result<ScreenPixels> map() = 0;
};

class ScreenCaptureSink {
 public:
  virtual ~ScreenCaptureSink() = default;
  // An error text ends the capture.
  virtual Result<void> frame(ScreenFrame& frame) = 0;
  virtual void closed() = 0;
  // The layer itself could not go on (its text); no frame follows.
  virtual void failed(const std::string& error) = 0;
};

// Called once, on the capture thread, before the capture is set up.
using ScreenCaptureSinkFactory = std::function<std::unique_ptr<ScreenCaptureSink>()>;

// The running capture thread. Dropping it unstopped stops it too.
class ScreenCaptureSession {
 public:
  virtual ~ScreenCaptureSession() = default;
  // Ends the capture thread and waits for it. Once only; a second call answers success.
  virtual Result<void> stop() = 0;
};

inline constexpr const char* SCREEN_CAPTURE_FAILED_TO_POST = "Failed to post thread message";
inline constexpr const char* SCREEN_CAPTURE_FAILED_TO_JOIN = "Failed to join thread";
inline constexpr const char* SCREEN_CAPTURE_ERROR_PREFIX = "Windows capture error: ";
inline constexpr const char* SCREEN_CAPTURE_HANDLER_ERROR_PREFIX = "Frame handler error: ";
// Start failures the program may see from any form.
inline constexpr const char* SCREEN_CAPTURE_ITEM_FAILED = "Failed to convert item to `GraphicsCaptureItem`";
inline constexpr const char* SCREEN_CAPTURE_UNSUPPORTED =
    "Graphics capture error: The Graphics Capture API is not supported on this platform.";
inline constexpr const char* SCREEN_CAPTURE_CURSOR_UNSUPPORTED =
    "Graphics capture error: Toggling cursor capture is not supported by the Graphics Capture API on this "
    "platform.";

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The running capture, or the layer's text of why it did not start.
  virtual Result<std::unique_ptr<ScreenCaptureSession>> start(ScreenCaptureSettings settings,
                                                              ScreenCaptureSinkFactory make_sink) = 0;
};

}  // namespace platform
