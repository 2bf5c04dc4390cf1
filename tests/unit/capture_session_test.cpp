// A capture session on the simulated screen-capture layer: the frame handler on the layer's
// capture thread, what the layer is asked for, and how the end of a capture reaches the queue
// and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop_capture/capture_errors.hpp"
#include "desktop_capture/capture_session.hpp"
#include "desktop_capture/frame_queue.hpp"
#include "host/clock.hpp"
#include "platform/sim/sim_screen_capture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pelora::desktop_capture;
using platform::sim::SimFrame;
using platform::sim::SimScreenCapture;
using platform::sim::SimScreenCaptureScript;

constexpr platform::ScreenCaptureSource kWindow{platform::ScreenCaptureKind::Window, 0x2a00007};

struct CaptureSessionTest : ::testing::Test {
  std::shared_ptr<host::FakeClock> clock = std::make_shared<host::FakeClock>();
  std::shared_ptr<FrameQueue> queue = std::make_shared<FrameQueue>(clock);
  SimScreenCapture layer;

  host::Result<std::shared_ptr<CaptureControl>> start(std::uint32_t rate = 60) {
    return start_capture_session(layer, kWindow, CaptureTarget{queue, 1920, 1080, rate}, clock);
  }
};

// The queue's answer once the capture thread has had a second of real time to give it; a pop
// still asleep then gets the time-out, so a queue left open shows as "capture_frame_timeout"
// rather than as a test that never ends.
host::Result<CapturedFrame> pop_without_waiting(FrameQueue& queue, host::FakeClock& clock) {
  auto popped = std::async(std::launch::async, [&queue] { return pop_frame(queue); });
  if (popped.wait_for(1s) != std::future_status::ready) {
    while (popped.wait_for(1ms) != std::future_status::ready) {
      if (clock.sleepers() > 0) clock.advance(std::chrono::seconds(FRAME_WAIT_SECS));
    }
  }
  return popped.get();
}

TEST_F(CaptureSessionTest, AsksForTheCursorAndNoThinningByTime) {
  for (std::uint32_t rate : {30u, 60u}) {
    auto control = start(rate);
    ASSERT_TRUE(control) << control.message();
    const auto& settings = layer.last_run()->settings();
    EXPECT_EQ(settings.source.kind, platform::ScreenCaptureKind::Window);
    EXPECT_EQ(settings.source.handle, kWindow.handle);
    EXPECT_TRUE(settings.capture_cursor);
    EXPECT_EQ(settings.min_update_interval, 0ns) << "the limiter may take two frames in quick succession";
    EXPECT_EQ(settings.poll_interval, rate == 30 ? 33'333'333ns : 16'666'667ns);
    ASSERT_TRUE((*control)->stop());
  }
}

TEST_F(CaptureSessionTest, FramesAreNumberedAndTimedFromTheStartOnTheCaptureThread) {
  auto control = start();
  ASSERT_TRUE(control);
  auto run = layer.last_run();
  clock->advance(40ms);
  ASSERT_TRUE(run->offer(SimFrame{1001, 701}));
  auto first = pop_frame(*queue);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(first->timestamp_us, 40'000u);
  EXPECT_EQ(first->width, 1000u);
  EXPECT_EQ(first->height, 700u);
  // Resized from one frame to the next; an early frame is skipped without being read.
  clock->advance(1ms);
  ASSERT_TRUE(run->offer(SimFrame{640, 480}));
  EXPECT_EQ(run->frames_mapped(), 1u);
  clock->advance(20ms);
  ASSERT_TRUE(run->offer(SimFrame{640, 480}));
  auto second = pop_frame(*queue);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sequence, 2u);
  EXPECT_EQ(second->width, 640u);
  EXPECT_EQ(std::vector<std::uint8_t>(second->pixels.data(), second->pixels.data() + 4),
            (std::vector<std::uint8_t>{0x99, 0x66, 0x33, 0xFF}));
  EXPECT_TRUE((*control)->stop());
}

TEST_F(CaptureSessionTest, TheFourthByteOfAnXImageBecomesOpaque) {
  auto control = start();
  ASSERT_TRUE(control);
  SimFrame frame{64, 32, 0x00102030};
  frame.alpha_undefined = true;
  frame.row_padding = 16;
  ASSERT_TRUE(layer.last_run()->offer(frame));
  auto popped = pop_frame(*queue);
  ASSERT_TRUE(popped);
  for (std::size_t i = 0; i < popped->pixels.size(); i += 4) {
    ASSERT_EQ(popped->pixels.data()[i + 3], 0xFF) << i;
    ASSERT_EQ(popped->pixels.data()[i], 0x30) << i;
  }
  EXPECT_TRUE((*control)->stop());
}

TEST_F(CaptureSessionTest, AStartFailureCarriesTheLayersText) {
  SimScreenCaptureScript script;
  script.start_error = platform::SCREEN_CAPTURE_ITEM_FAILED;
  layer.script_next(script);
  auto control = start();
  ASSERT_FALSE(control);
  EXPECT_EQ(control.message(), "capture_start_failed:Failed to convert item to `GraphicsCaptureItem`");
  EXPECT_EQ(layer.running(), 0u);
}

TEST_F(CaptureSessionTest, EndsOfACaptureReachTheQueueAndTheStop) {
  struct Case {
    const char* name;
    SimFrame last;
    bool close = false;
    std::string layer_error;  // the layer's loop fails by itself after the start
    std::string pop_answer;
    std::string stop_error;  // empty: the stop succeeds
  };
  SimFrame empty{0, 0};
  SimFrame short_frame{1920, 1080};
  short_frame.length = 1920 * 1080 * 4 - 1;
  SimFrame unmappable{640, 480};
  unmappable.map_error = "X error";
  const Case cases[] = {
      {"closed", {}, true, "", "capture_ended", ""},
      {"layer failed", {}, false, "Graphics capture error: cannot create a shared-memory image",
       "capture_frame_map_failed:Graphics capture error: cannot create a shared-memory image",
       "Windows capture error: Graphics capture error: cannot create a shared-memory image"},
      {"empty", empty, false, "", "capture_frame_empty",
       "Windows capture error: Frame handler error: capture_frame_empty"},
      {"short, not scaled", short_frame, false, "", "capture_frame_invalid",
       "Windows capture error: Frame handler error: capture_frame_invalid"},
      {"map failed", unmappable, false, "", "capture_frame_map_failed:X error",
       "Windows capture error: Frame handler error: capture_frame_map_failed:X error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue = std::make_shared<FrameQueue>(clock);
    auto control = start();
    ASSERT_TRUE(control);
    auto run = layer.last_run();
    clock->advance(1s);
    if (c.close) {
      ASSERT_TRUE(run->close());
    } else if (!c.layer_error.empty()) {
      ASSERT_TRUE(run->fail(c.layer_error));
    } else {
      EXPECT_FALSE(run->offer(c.last));
    }
    ASSERT_TRUE(run->wait_until_ended());
    for (int i = 0; i < 2; ++i) {
      auto popped = pop_without_waiting(*queue, *clock);
      ASSERT_FALSE(popped);
      EXPECT_EQ(popped.message(), c.pop_answer) << "the answer sticks";
    }
    auto stopped = (*control)->stop();
    if (c.stop_error.empty()) {
      EXPECT_TRUE(stopped);
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.message(), c.stop_error);
    }
  }
}

// Frames streamed in real time while the page pops them from another thread and the capture is
// stopped under it: a run for the thread sanitizer.
TEST(CaptureSessionThreads, StreamingPopsAndAStopTogether) {
  auto clock = std::make_shared<host::SystemClock>();
  auto queue = std::make_shared<FrameQueue>(clock);
  SimScreenCapture layer;
  SimScreenCaptureScript streaming;
  streaming.stream_every = 2ms;
  streaming.stream_frame = SimFrame{321, 181};
  layer.script_next(streaming);
  auto control = start_capture_session(layer, kWindow, CaptureTarget{queue, 1920, 1080, 60}, clock);
  ASSERT_TRUE(control);
  std::atomic<int> frames{0};
  std::string last_answer;
  std::thread page([&] {
    while (true) {
      auto popped = pop_frame(*queue);
      if (!popped) {
        last_answer = popped.message();
        if (last_answer != errors::capture_frame_timeout) return;
        continue;
      }
      EXPECT_EQ(popped->width, 320u);
      ++frames;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (frames < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  close_frame_queue(*queue);
  EXPECT_TRUE((*control)->stop());
  page.join();
  EXPECT_GE(frames, 5);
  EXPECT_EQ(last_answer, "capture_ended");
}

}  // namespace
