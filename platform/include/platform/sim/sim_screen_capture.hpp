#pragma once
// The simulated screen-capture layer: each start runs a real capture thread whose frames, sizes,
// closes and faults the test scripts. Frames come when the test offers them (and the offer
// returns once the sink has handled the frame, so a fake clock decides their timing exactly),
// or as a stream in real time for tests of concurrency.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen_capture.hpp"
#include "platform/screen_capture_thread.hpp"

namespace platform::sim {

struct SimFrame {
  std::uint32_t width = 64;
  std::uint32_t height = 64;
  std::uint32_t bgra = 0xFF336699;  // every pixel, as one little-endian word: blue in the low byte
  std::vector<std::uint8_t> pixels;  // when not empty, these bytes instead (stride = width * 4 + padding)
  std::size_t row_padding = 0;       // bytes after each row
  bool alpha_undefined = false;
  std::optional<std::size_t> length;  // fewer readable bytes than the rows need
  std::optional<std::string> map_error;
};

struct SimScreenCaptureScript {
  std::optional<std::string> start_error;  // the thread ends before the capture starts
  bool start_throws = false;               // the thread terminates abnormally while starting
  bool start_hangs = false;                // never starts (until halted)
  bool wake_fails = false;                 // the stop cannot post its quit message
  std::size_t wake_not_ready = 0;          // the first wake-ups find the thread without its queue yet
  // Runs on the capture thread before the capture starts (a start the test holds up).
  std::function<void()> before_start;
  bool stop_throws = false;                // the thread terminates abnormally as it ends
  // Runs on the capture thread once its loop has ended, before it returns (a stop the test holds up).
  std::function<void()> before_end;
  // Frames offered every `stream_every` of real time until the capture ends.
  std::optional<std::chrono::microseconds> stream_every;
  SimFrame stream_frame;
};

// One started capture thread as the test sees it; it outlives the program's session.
class SimCaptureRun {
 public:
  explicit SimCaptureRun(ScreenCaptureSettings settings, SimScreenCaptureScript script)
      : settings_(settings), script_(std::move(script)) {}

  const ScreenCaptureSettings& settings() const { return settings_; }
  const SimScreenCaptureScript& script() const { return script_; }

  // Offers a frame on the capture thread and returns once the sink has handled it: true when
  // the sink accepted or skipped it, false when it failed or the capture no longer runs.
  bool offer(SimFrame frame);
  // The captured window or monitor went away.
  bool close();
  // The layer's loop fails by itself after the start (an image it cannot make for a new size, a
  // lost display): the thread ends with `error`.
  bool fail(std::string error);
  bool running() const;
  bool wait_until_ended(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::size_t frames_offered() const;
  std::size_t frames_mapped() const;
  std::size_t wake_attempts() const;

  // The capture thread's side.
  enum class CommandKind { Frame, Close, Fail };
  struct Command {
    CommandKind kind = CommandKind::Frame;
    SimFrame frame;
    std::optional<bool> outcome;
    std::string error;  // Fail
  };
  void thread_started();
  void thread_ended();
  // Waits for a command, the halt flag (checked through `halted`) or a stream tick.
  std::shared_ptr<Command> next_command(const std::function<bool()>& halted);
  void finish(const std::shared_ptr<Command>& command, bool outcome);
  void count_mapped();
  CaptureWake wake();

 private:
  std::shared_ptr<Command> submit(Command command);

  ScreenCaptureSettings settings_;
  SimScreenCaptureScript script_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::shared_ptr<Command>> commands_;
  bool running_ = false;
  bool ended_ = false;
  std::size_t offered_ = 0;
  std::size_t mapped_ = 0;
  std::size_t wakes_ = 0;
};

class SimScreenCapture final : public ScreenCapture {
 public:
  SimScreenCapture() = default;

  // The script of the next start, in order; without one a start succeeds with no frames.
  void script_next(SimScreenCaptureScript script);
  void set_start_timeout(std::chrono::milliseconds timeout);

  std::size_t starts() const;
  // The run of the n-th start (from 0), once its thread exists.
  std::shared_ptr<SimCaptureRun> run(std::size_t index) const;
  std::shared_ptr<SimCaptureRun> last_run() const;
  bool wait_for_starts(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Capture threads that have not ended.
  std::size_t running() const;

  Result<std::unique_ptr<ScreenCaptureSession>> start(ScreenCaptureSettings settings,
                                                      ScreenCaptureSinkFactory make_sink) override;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<SimScreenCaptureScript> scripts_;
  std::vector<std::shared_ptr<SimCaptureRun>> runs_;
  std::chrono::milliseconds start_timeout_ = std::chrono::seconds(10);
};

}  // namespace platform::sim
