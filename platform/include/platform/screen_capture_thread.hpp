#pragma once
// The capture thread that every form of the screen-capture layer runs its loop on: the start's
// hand-shake (bounded, unlike a start that could hold its caller for ever), the halt flag, the
// wake-up that stands for the quit message, the join and the texts the stop reports.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/result.hpp"
#include "platform/screen_capture.hpp"

namespace platform {

inline constexpr const char* SCREEN_CAPTURE_START_TIMED_OUT = "Timed out waiting for the capture to start";
inline constexpr const char* SCREEN_CAPTURE_ENDED_BEFORE_START = "The capture thread ended before the capture started";

// What a wake-up of the capture thread achieved. NotReady: the thread cannot take it yet (it has
// no wake-up of its own so far); the stop tries again after a pause.
enum class CaptureWake { Woken, NotReady, Failed };

// How long the stop waits before it tries a wake-up again that was not ready.
inline constexpr std::chrono::milliseconds SCREEN_CAPTURE_WAKE_RETRY_PAUSE{2};

// What the loop of a form sees of its thread.
class CaptureThreadContext {
 public:
  virtual ~CaptureThreadContext() = default;
  // The program's sink, made here on the capture thread. Once.
  virtual std::unique_ptr<ScreenCaptureSink> make_sink() = 0;
  // How the stop wakes the loop once it has set the halt flag (the quit message). Set before
  // `started`; the loop checks `halted` after setting it.
  virtual void set_waker(std::function<CaptureWake()> wake) = 0;
  // Frames can come: the start returns the session.
  virtual void started() = 0;
  virtual bool halted() const = 0;
};

// The loop returns success when it ended normally (halted, or after the item's Closed report),
// or its failure text: before `started`, the start's failure; after it, what the stop reports
// after SCREEN_CAPTURE_ERROR_PREFIX, and what the sink hears through `failed` unless the sink
// itself failed, heard `closed`, or the capture was halted. A loop that throws has "terminated
// abnormally".
using CaptureThreadLoop = std::function<Result<void>(CaptureThreadContext&)>;

// Runs `loop` on a new thread named `name` and returns once it called `started` or ended. A loop
// that does neither within `start_timeout` is halted and woken, and joined when it ends within
// SCREEN_CAPTURE_ABANDON_GRACE; one that does not is left to end by itself.
Result<std::unique_ptr<ScreenCaptureSession>> start_capture_thread(const std::string& name,
                                                                   ScreenCaptureSinkFactory make_sink,
                                                                   CaptureThreadLoop loop,
                                                                   std::chrono::milliseconds start_timeout);

inline constexpr std::chrono::milliseconds SCREEN_CAPTURE_START_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds SCREEN_CAPTURE_ABANDON_GRACE{1'000};

}  // namespace platform
