// The capture thread every screen-capture form runs on, through the simulated form: the start's
// hand-shake and its bound, the sink's thread, and what the stop reports for each way a capture
// thread can end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/screen_capture_thread.hpp"
#include "platform/sim/sim_screen_capture.hpp"

namespace {

using namespace std::chrono_literals;
using platform::ScreenCaptureSink;
using platform::ScreenFrame;
using platform::sim::SimFrame;
using platform::sim::SimScreenCapture;
using platform::sim::SimScreenCaptureScript;

struct SinkLog {
  std::atomic<int> frames{0};
  std::atomic<int> closes{0};
  std::atomic<bool> made_on_caller{false};
  std::atomic<bool> destroyed_on_caller{false};
  std::atomic<bool> destroyed{false};
  std::thread::id caller = std::this_thread::get_id();
  std::optional<std::string> fail_with;  // set before the frame that is to fail
  std::atomic<std::uint32_t> last_width{0};
  std::mutex mutex;
  std::vector<std::string> failures;  // what `failed` heard
};

class LoggingSink final : public ScreenCaptureSink {
 public:
  explicit LoggingSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {
    log_->made_on_caller = std::this_thread::get_id() == log_->caller;
  }
  ~LoggingSink() override {
    log_->destroyed_on_caller = std::this_thread::get_id() == log_->caller;
    log_->destroyed = true;
  }
  platform::Result<void> frame(ScreenFrame& frame) override {
    ++log_->frames;
    if (log_->fail_with) return platform::make_error(*log_->fail_with);
    auto pixels = frame.map();
    if (!pixels) return platform::make_error(pixels.message());
    log_->last_width = pixels->width;
    return platform::ok();
  }
  void closed() override { ++log_->closes; }
  void failed(const std::string& error) override {
    std::lock_guard lock(log_->mutex);
    log_->failures.push_back(error);
  }

 private:
  std::shared_ptr<SinkLog> log_;
};

platform::ScreenCaptureSinkFactory sink_factory(const std::shared_ptr<SinkLog>& log) {
  return [log] { return std::make_unique<LoggingSink>(log); };
}

platform::ScreenCaptureSettings window_settings() {
  return {{platform::ScreenCaptureKind::Window, 0x1234}, true, 0ns, 0ns};
}

TEST(ScreenCaptureThread, FramesReachASinkMadeAndDestroyedOnTheCaptureThread) {
  SimScreenCapture capture;
  auto log = std::make_shared<SinkLog>();
  auto session = capture.start(window_settings(), sink_factory(log));
  ASSERT_TRUE(session) << session.message();
  auto run = capture.last_run();
  EXPECT_EQ(run->settings().source.handle, 0x1234u);
  EXPECT_TRUE(run->offer(SimFrame{320, 200}));
  EXPECT_TRUE(run->offer(SimFrame{640, 400}));
  EXPECT_EQ(log->frames, 2);
  EXPECT_EQ(log->last_width, 640u);
  EXPECT_EQ(run->frames_mapped(), 2u);
  ASSERT_TRUE((*session)->stop());
  EXPECT_FALSE(run->running());
  EXPECT_FALSE(log->made_on_caller);
  EXPECT_TRUE(log->destroyed);
  EXPECT_FALSE(log->destroyed_on_caller);
  EXPECT_TRUE((*session)->stop()) << "a second stop has nothing left to do";
  EXPECT_FALSE(run->offer(SimFrame{})) << "no frame after the stop";
}

TEST(ScreenCaptureThread, StartFailuresJoinTheThreadAndSayWhy) {
  struct Case {
    const char* name;
    SimScreenCaptureScript script;
    std::string error;
  };
  SimScreenCaptureScript failing;
  failing.start_error = platform::SCREEN_CAPTURE_ITEM_FAILED;
  SimScreenCaptureScript throwing;
  throwing.start_throws = true;
  SimScreenCaptureScript hanging;
  hanging.start_hangs = true;
  const Case cases[] = {
      {"layer failure", failing, platform::SCREEN_CAPTURE_ITEM_FAILED},
      {"abnormal end", throwing, platform::SCREEN_CAPTURE_FAILED_TO_JOIN},
      {"never starts", hanging, platform::SCREEN_CAPTURE_START_TIMED_OUT},
  };
  for (const Case& c : cases) {
    SimScreenCapture capture;
    capture.set_start_timeout(100ms);
    capture.script_next(c.script);
    auto log = std::make_shared<SinkLog>();
    auto session = capture.start(window_settings(), sink_factory(log));
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.message(), c.error) << c.name;
    // Every failed start has ended its thread, a timed-out one too (it heeds the halt flag, so
    // the start joins it).
    EXPECT_FALSE(capture.last_run()->running()) << c.name;
    EXPECT_EQ(capture.running(), 0u) << c.name;
  }
}

TEST(ScreenCaptureThread, TheStopReportsHowTheThreadEnded) {
  struct Case {
    const char* name;
    SimScreenCaptureScript script;
    bool close_first = false;
    std::optional<std::string> sink_error;
    std::optional<std::string> stop_error;
  };
  SimScreenCaptureScript plain;
  SimScreenCaptureScript no_wake;
  no_wake.wake_fails = true;
  SimScreenCaptureScript throws_at_end;
  throws_at_end.stop_throws = true;
  const Case cases[] = {
      {"stopped", plain, false, std::nullopt, std::nullopt},
      {"item closed before", plain, true, std::nullopt, std::nullopt},
      {"sink failed", plain, false, "capture_frame_empty",
       std::string("Windows capture error: Frame handler error: capture_frame_empty")},
      {"quit not posted", no_wake, false, std::nullopt, std::string("Failed to post thread message")},
      {"abnormal end", throws_at_end, false, std::nullopt, std::string("Failed to join thread")},
  };
  for (const Case& c : cases) {
    SimScreenCapture capture;
    capture.script_next(c.script);
    auto log = std::make_shared<SinkLog>();
    log->fail_with = c.sink_error;
    auto session = capture.start(window_settings(), sink_factory(log));
    ASSERT_TRUE(session) << c.name;
    auto run = capture.last_run();
    if (c.close_first) {
      EXPECT_TRUE(run->close()) << c.name;
      EXPECT_TRUE(run->wait_until_ended()) << c.name;
      EXPECT_EQ(log->closes, 1) << c.name;
      EXPECT_FALSE(run->offer(SimFrame{})) << c.name << ": nothing reaches the sink after Closed";
    }
    if (c.sink_error) {
      EXPECT_FALSE(run->offer(SimFrame{})) << c.name;
      EXPECT_TRUE(run->wait_until_ended()) << c.name;
      EXPECT_FALSE(run->offer(SimFrame{})) << c.name << ": nothing reaches the sink after a failure";
      EXPECT_EQ(log->frames, 1) << c.name;
    }
    auto stopped = (*session)->stop();
    if (c.stop_error) {
      ASSERT_FALSE(stopped) << c.name;
      EXPECT_EQ(stopped.message(), *c.stop_error) << c.name;
    } else {
      EXPECT_TRUE(stopped) << c.name << ": " << (stopped ? "" : stopped.message());
    }
    EXPECT_TRUE(run->wait_until_ended()) << c.name;
  }
}

// However a started capture ends, its sink hears of it once, unless the program itself ended it.
TEST(ScreenCaptureThread, ALoopThatFailsByItselfTellsTheSink) {
  enum class End { LayerFails, SinkFails, Closed, Stopped };
  struct Case {
    const char* name;
    End end;
    std::vector<std::string> failures;
    int closes;
  };
  const std::string layer_text = "Graphics capture error: the connection to the X server was lost";
  const Case cases[] = {
      {"the layer fails", End::LayerFails, {layer_text}, 0},
      {"the sink fails", End::SinkFails, {}, 0},
      {"the item closes", End::Closed, {}, 1},
      {"the program stops it", End::Stopped, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimScreenCapture capture;
    auto log = std::make_shared<SinkLog>();
    if (c.end == End::SinkFails) log->fail_with = "capture_frame_empty";
    auto session = capture.start(window_settings(), sink_factory(log));
    ASSERT_TRUE(session);
    auto run = capture.last_run();
    switch (c.end) {
      case End::LayerFails:
        EXPECT_TRUE(run->fail(layer_text));
        break;
      case End::SinkFails:
        EXPECT_FALSE(run->offer(SimFrame{}));
        break;
      case End::Closed:
        EXPECT_TRUE(run->close());
        break;
      case End::Stopped:
        EXPECT_TRUE((*session)->stop());
        break;
    }
    ASSERT_TRUE(run->wait_until_ended());
    // What the sink hears, it hears before it goes.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!log->destroyed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(log->destroyed);
    {
      std::lock_guard lock(log->mutex);
      EXPECT_EQ(log->failures, c.failures);
    }
    EXPECT_EQ(log->closes, c.closes);
    EXPECT_FALSE(log->destroyed_on_caller);
    auto stopped = (*session)->stop();
    if (c.end == End::LayerFails) {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.message(), platform::SCREEN_CAPTURE_ERROR_PREFIX + layer_text);
    }
  }
}

TEST(ScreenCaptureThread, AQuitTheThreadCannotTakeYetIsPostedAgainAfterAPause) {
  SimScreenCapture capture;
  SimScreenCaptureScript not_ready;
  not_ready.wake_not_ready = 5;
  capture.script_next(not_ready);
  auto session = capture.start(window_settings(), sink_factory(std::make_shared<SinkLog>()));
  ASSERT_TRUE(session);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE((*session)->stop());
  const auto took = std::chrono::steady_clock::now() - before;
  // Six attempts, not thousands: each refused one is followed by a pause.
  EXPECT_EQ(capture.last_run()->wake_attempts(), 6u);
  EXPECT_GE(took, 5 * platform::SCREEN_CAPTURE_WAKE_RETRY_PAUSE);
  EXPECT_FALSE(capture.last_run()->running());
}

TEST(ScreenCaptureThread, ADroppedSessionStopsItsThread) {
  SimScreenCapture capture;
  SimScreenCaptureScript streaming;
  streaming.stream_every = 1ms;
  capture.script_next(streaming);
  auto log = std::make_shared<SinkLog>();
  {
    auto session = capture.start(window_settings(), sink_factory(log));
    ASSERT_TRUE(session);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (log->frames < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_GE(log->frames, 3);
  }
  EXPECT_EQ(capture.running(), 0u);
  EXPECT_TRUE(log->destroyed);
}

}  // namespace
