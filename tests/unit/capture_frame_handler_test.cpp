#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <cstring>
#include <optional>
#include <algorithm>
#include <string>
#include <vector>

#include "desktop_capture/capture_errors.hpp"
#include "desktop_capture/capture_frame_handler.hpp"
#include "desktop_capture/frame_size.hpp"
#include "host/clock.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pelora::desktop_capture;

TEST(FrameSize, EvenSidesOfAtLeastTwo) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {1081, 1080}};
  for (auto [side, even] : cases) EXPECT_EQ(even_frame_side(side), even) << side;
}

TEST(FrameSize, FitsTheTargetWithOneScaleAndNeverEnlarges) {
  struct Case {
    FrameSize frame;
    FrameSize target;
    FrameSize expected;
  };
  const Case cases[] = {
      {{1001, 701}, {3840, 2160}, {1000, 700}}, {{7680, 4320}, {3840, 2160}, {3840, 2160}},
      {{7680, 4320}, {1280, 720}, {1280, 720}}, {{2560, 1440}, {1920, 1080}, {1920, 1080}},
      {{3440, 1440}, {1920, 1080}, {1920, 804}}, {{1280, 720}, {1920, 1080}, {1280, 720}},
      {{1, 1}, {1920, 1080}, {2, 2}},           {{3, 5}, {1920, 1080}, {2, 4}},
      {{1080, 1920}, {1920, 1080}, {608, 1080}}, {{40000, 10}, {3840, 2160}, {3840, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capture_frame_size(c.frame.width, c.frame.height, c.target.width, c.target.height), c.expected)
        << c.frame.width << "x" << c.frame.height;
  }
}

// A frame source over an image of its own, counting how often the handler asked for its pixels.
class TestFrame final : public CaptureFrame {
 public:
  TestFrame(std::uint32_t width, std::uint32_t height, std::size_t padding = 0, std::uint8_t fill = 0x40)
      : width_(width), height_(height), stride_(std::size_t{width} * 4 + padding),
        bytes_(stride_ * height, fill) {
    for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<std::uint8_t>(fill + i % 7);
  }
  host::Result<FrameSource> map() override {
    ++maps;
    if (!map_error.empty()) return host::make_error(map_error);
    return FrameSource{bytes_.data(), length_override ? *length_override : bytes_.size(), width_, height_, stride_,
                       alpha_undefined};
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::size_t stride() const { return stride_; }

  int maps = 0;
  std::string map_error;
  std::optional<std::size_t> length_override;
  bool alpha_undefined = false;

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::size_t stride_;
  std::vector<std::uint8_t> bytes_;
};

struct FrameHandlerTest : ::testing::Test {
  std::shared_ptr<host::FakeClock> clock = std::make_shared<host::FakeClock>();
  std::shared_ptr<FrameQueue> queue = std::make_shared<FrameQueue>(clock);
  std::unique_ptr<CaptureFrameHandler> handler =
      create_capture_frame_handler({queue, 1920, 1080, 60}, clock);

  // The frames queued so far, oldest first (at most two wait).
  std::vector<CapturedFrame> drain() {
    std::vector<CapturedFrame> frames;
    while (queue->size() != 0) frames.push_back(std::move(pop_frame(*queue).value()));
    return frames;
  }
};

TEST_F(FrameHandlerTest, QueuesTheFirstFrameAtOnceWithTheTimeTheStartTook) {
  clock->advance(250ms);
  TestFrame frame(1280, 720);
  ASSERT_TRUE(handle_capture_frame(*handler, frame));
  auto frames = drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].sequence, 1u);
  EXPECT_EQ(frames[0].timestamp_us, 250'000u);
  EXPECT_EQ(frames[0].width, 1280u);
  EXPECT_EQ(frames[0].height, 720u);
  ASSERT_EQ(frames[0].pixels.size(), frame.bytes().size());
  EXPECT_EQ(std::memcmp(frames[0].pixels.data(), frame.bytes().data(), frame.bytes().size()), 0)
      << "a frame that fits with even sides is queued byte for byte";
}

TEST_F(FrameHandlerTest, SkipsEarlyFramesWithoutReadingOrNumberingThem) {
  TestFrame frame(640, 360);
  std::vector<std::uint64_t> sequences;
  for (auto step : {0ms, 5ms, 5ms, 7ms, 3ms, 1ms, 16ms}) {
    clock->advance(step);
    ASSERT_TRUE(handle_capture_frame(*handler, frame));
    for (auto& f : drain()) sequences.push_back(f.sequence);
  }
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(frame.maps, 3) << "a skipped frame is not read";
}

TEST_F(FrameHandlerTest, PacksRowsFillsAlphaAndScalesEachFrameToItsOwnSize) {
  struct Case {
    std::uint32_t width, height;
    std::size_t padding;
    bool alpha_undefined;
    FrameSize expected;
  };
  // Sizes change from frame to frame, as when the captured window is resized.
  const Case cases[] = {
      {1280, 720, 64, false, {1280, 720}},  {1280, 720, 64, true, {1280, 720}}, {2560, 1440, 0, true, {1920, 1080}},
      {1001, 701, 12, false, {1000, 700}}, {1, 1, 0, true, {2, 2}},           {1920, 1080, 0, false, {1920, 1080}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    clock->advance(1s);
    TestFrame frame(c.width, c.height, c.padding, 0x30);
    frame.alpha_undefined = c.alpha_undefined;
    ASSERT_TRUE(handle_capture_frame(*handler, frame));
    auto frames = drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].width, c.expected.width);
    EXPECT_EQ(frames[0].height, c.expected.height);
    ASSERT_EQ(frames[0].pixels.size(), std::size_t{c.expected.width} * c.expected.height * 4);
    const std::uint8_t* out = frames[0].pixels.data();
    if (c.expected.width == c.width && c.expected.height == c.height) {
      std::vector<std::uint8_t> wanted;
      for (std::uint32_t y = 0; y < c.height; ++y) {
        const auto row = frame.bytes().begin() + static_cast<std::ptrdiff_t>(y * frame.stride());
        wanted.insert(wanted.end(), row, row + static_cast<std::ptrdiff_t>(c.width) * 4);
      }
      if (c.alpha_undefined) {
        for (std::size_t i = 3; i < wanted.size(); i += 4) wanted[i] = 0xFF;
      }
      EXPECT_EQ(std::memcmp(out, wanted.data(), wanted.size()), 0) << "rows packed as they were";
    } else if (c.alpha_undefined) {
      for (std::size_t i = 3; i < frames[0].pixels.size(); i += 4) ASSERT_EQ(out[i], 0xFF);
    }
  }
}

TEST_F(FrameHandlerTest, AFrameThatCannotBeProcessedFailsTheQueueForGood) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    const char* map_error;
    std::optional<std::size_t> length;
    std::string expected;
  };
  const Case cases[] = {
      {"map failed", 640, 360, "Windows API error: The device was removed. (0x887A0005)", {},
       "capture_frame_map_failed:Windows API error: The device was removed. (0x887A0005)"},
      {"no width", 0, 360, "", {}, errors::capture_frame_empty},
      {"no height", 640, 0, "", {}, errors::capture_frame_empty},
      // Short by one byte, once with and once without scaling: neither reaches the queue.
      {"short, fits as it is", 640, 360, "", 640 * 360 * 4 - 1, errors::capture_frame_invalid},
      {"short, scaled", 2560, 1440, "", 2560 * 1440 * 4 - 1, errors::capture_frame_invalid},
      {"no bytes", 640, 360, "", 0, errors::capture_frame_invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = std::make_shared<FrameQueue>(clock);
    auto h = create_capture_frame_handler({q, 1920, 1080, 30}, clock);
    TestFrame good(640, 360);
    ASSERT_TRUE(handle_capture_frame(*h, good));
    clock->advance(1s);
    TestFrame bad(c.width, c.height);
    bad.map_error = c.map_error;
    bad.length_override = c.length;
    auto result = handle_capture_frame(*h, bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.message(), c.expected);
    EXPECT_EQ(h->sequence(), 1u) << "a failed frame is not numbered";
    EXPECT_EQ(q->size(), 0u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(pop_frame(*q).message(), c.expected);
  }
}

TEST_F(FrameHandlerTest, FramesAfterTheCloseAreCountedButNotQueued) {
  TestFrame frame(640, 360);
  ASSERT_TRUE(handle_capture_frame(*handler, frame));
  handle_capture_closed(*handler);
  clock->advance(1s);
  ASSERT_TRUE(handle_capture_frame(*handler, frame));
  EXPECT_EQ(handler->sequence(), 2u);
  EXPECT_EQ(queue->size(), 0u);
  EXPECT_EQ(pop_frame(*queue).message(), errors::capture_ended);
}

TEST_F(FrameHandlerTest, ASteadyCaptureReusesItsFrameBuffers) {
  // Frames freed by the queue and by the page's pump come back for the next frames.
  TestFrame frame(640, 360);
  std::vector<const std::uint8_t*> buffers;
  for (int i = 0; i < 20; ++i) {
    clock->advance(1s);
    ASSERT_TRUE(handle_capture_frame(*handler, frame));
    auto frames = drain();
    ASSERT_EQ(frames.size(), 1u);
    buffers.push_back(frames[0].pixels.data());
  }
  std::sort(buffers.begin(), buffers.end());
  EXPECT_LE(std::unique(buffers.begin(), buffers.end()) - buffers.begin(), 2);
}

// Whether a frame's bytes are still there as they were. A buffer given back to the system is not
// mapped any more, or its addresses have gone to a mapping of some other part of the process (a
// new thread's stack, say) by the time this looks; read through the kernel, so that neither
// faults.
bool still_holds(const std::uint8_t* data, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> read(bytes.size());
  iovec into{read.data(), read.size()};
  iovec from{const_cast<std::uint8_t*>(data), bytes.size()};
  if (::process_vm_readv(::getpid(), &into, 1, &from, 1, 0) != static_cast<ssize_t>(bytes.size())) return false;
  return read == bytes;
}

std::int64_t page_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// A capture's frame memory at 1080p, where a frame is 8 MiB: the capture fills its own few
// buffers again while it runs (a fresh one costs a page fault every 4 KiB, more than the copy into
// it), lends none to the capture after it, and gives them back to the system once it has ended and
// the last of its frames is let go, rather than leaving them to the C library's allocator.
struct FrameMemory : ::testing::Test {
  struct Capture {
    std::shared_ptr<FrameQueue> queue;
    std::unique_ptr<CaptureFrameHandler> handler;
    std::optional<CapturedFrame> delivering;  // the frame a pump has taken and is handing to the page
    std::vector<std::pair<const std::uint8_t*, std::size_t>> buffers;  // of every frame delivered
  };

  std::shared_ptr<host::FakeClock> clock = std::make_shared<host::FakeClock>();

  Capture start() {
    auto queue = std::make_shared<FrameQueue>(clock);
    return {queue, create_capture_frame_handler({queue, 1920, 1080, 60}, clock), std::nullopt, {}};
  }
  void fill(Capture& capture, TestFrame& screen) {
    clock->advance(1s);
    ASSERT_TRUE(handle_capture_frame(*capture.handler, screen));
  }
  // A pump takes the older of the two waiting frames; the frame it delivered before is let go.
  static void deliver(Capture& capture) {
    ASSERT_EQ(capture.queue->size(), 2u);
    capture.delivering = std::move(pop_frame(*capture.queue).value());
    capture.buffers.emplace_back(capture.delivering->pixels.data(), capture.delivering->pixels.size());
  }
  // The most a capture holds at once: two frames wait in the queue and a delivery holds the one it
  // took while the handler fills the next.
  void cycle(Capture& capture, TestFrame& first, TestFrame& second) {
    fill(capture, first);
    fill(capture, second);
    deliver(capture);
  }
  // As the stop does it: the queue closes, and the capture thread ends with its handler.
  static void stop(Capture& capture) {
    close_frame_queue(*capture.queue);
    capture.handler.reset();
  }
};

TEST_F(FrameMemory, ASteadyCaptureFillsItsOwnBuffersAgainWithoutFreshPages) {
  TestFrame dark(1920, 1080, 0, 0x10);
  TestFrame light(1920, 1080, 0, 0x90);
  Capture capture = start();
  auto catch_up = [&] {
    capture.delivering.reset();
    while (capture.queue->size() != 0) (void)pop_frame(*capture.queue);
  };
  for (int i = 0; i < 4; ++i) cycle(capture, dark, light);
  catch_up();
  const std::int64_t before = page_faults();
  constexpr int kCycles = 20;
  for (int i = 0; i < kCycles; ++i) {
    // The light and the dark frame in turn come first, and a cycle delivers its first.
    TestFrame& first = i % 2 == 0 ? light : dark;
    TestFrame& second = i % 2 == 0 ? dark : light;
    fill(capture, first);
    fill(capture, second);
    if (capture.delivering) {
      const TestFrame& held = second;  // the previous cycle's first
      const PixelBuffer& pixels = capture.delivering->pixels;
      ASSERT_EQ(pixels.size(), held.bytes().size());
      EXPECT_EQ(std::memcmp(pixels.data(), held.bytes().data(), pixels.size()), 0)
          << "a frame was filled again while it was still being delivered";
    }
    deliver(capture);
    // Every third cycle the page has caught up: it holds nothing, and the capture all of its buffers.
    if (i % 3 == 2) catch_up();
  }
  // A fresh buffer would fault on each of its pages (2,025 of them); what the frames still take
  // (the sanitizers' own memory, threads started for the rows) is well below a tenth of that.
  const std::int64_t buffer_pages = 1920 * 1080 * 4 / ::sysconf(_SC_PAGESIZE);
  EXPECT_LT((page_faults() - before) / (2 * kCycles), buffer_pages / 10) << "page faults per frame";
  stop(capture);
}

TEST_F(FrameMemory, AStopGivesTheBuffersBackAndTheNextCaptureHasItsOwn) {
  TestFrame first_screen(1920, 1080, 0, 0x10);
  Capture first = start();
  for (int i = 0; i < 6; ++i) cycle(first, first_screen, first_screen);
  // A delivery still on its way when the capture stops keeps its frame until it lets go.
  CapturedFrame late = std::move(*first.delivering);
  first.delivering.reset();
  stop(first);
  for (const auto& [data, size] : first.buffers) {
    if (data == late.pixels.data()) continue;
    EXPECT_FALSE(still_holds(data, first_screen.bytes())) << "a buffer kept after the stop";
  }

  TestFrame second_screen(1920, 1080, 0, 0x80);
  Capture second = start();
  for (int i = 0; i < 6; ++i) cycle(second, second_screen, second_screen);
  const std::uint8_t* late_begin = late.pixels.data();
  const std::uint8_t* late_end = late_begin + late.pixels.size();
  for (const auto& [data, size] : second.buffers) {
    EXPECT_TRUE(data + size <= late_begin || data >= late_end) << "the next capture wrote into the old one's frame";
  }
  EXPECT_TRUE(still_holds(late.pixels.data(), first_screen.bytes())) << "the next capture wrote into the old one's frame";
  const std::uint8_t* late_data = late.pixels.data();
  late = CapturedFrame{};
  EXPECT_FALSE(still_holds(late_data, first_screen.bytes())) << "the late frame's buffer was kept";
  stop(second);
}

// The threads of a running capture, for the thread sanitizer: the capture thread scaling frames
// on the worker threads and ending with its handler (whose buffers then go back to the system),
// two pumps taking frames and each holding the last one it took, and a stop closing the queue
// meanwhile.
TEST(FrameHandlerConcurrency, PumpsAndAStopRaceTheCaptureThread) {
  auto clock = std::make_shared<host::FakeClock>();
  auto queue = std::make_shared<FrameQueue>(clock);
  auto handler = create_capture_frame_handler({queue, 160, 90, 60}, clock);
  std::atomic<int> handled{0};
  std::uint64_t numbered = 0;
  std::thread capture([&] {
    TestFrame frame(321, 181);
    frame.alpha_undefined = true;
    for (int i = 0; i < 60; ++i) {
      clock->advance(20ms);
      ASSERT_TRUE(handle_capture_frame(*handler, frame));
      ++handled;
    }
    numbered = handler->sequence();
    handler.reset();
  });
  std::vector<std::vector<std::uint64_t>> received(2);
  std::vector<std::thread> pumps;
  for (auto& sequences : received) {
    pumps.emplace_back([&queue, &sequences] {
      std::optional<CapturedFrame> held;
      for (;;) {
        auto popped = pop_frame(*queue);
        if (popped) {
          EXPECT_EQ(popped->width, 160u);
          EXPECT_EQ(popped->pixels.data()[3], 0xFF);
          sequences.push_back(popped->sequence);
          held = std::move(*popped);
        } else if (popped.message() != errors::capture_frame_timeout) {
          EXPECT_EQ(popped.message(), errors::capture_ended);
          return;
        }
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (handled < 30 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  close_frame_queue(*queue);
  capture.join();
  for (auto& pump : pumps) pump.join();
  EXPECT_EQ(numbered, 60u);
  std::vector<std::uint64_t> all;
  for (const auto& sequences : received) {
    EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end()));
    all.insert(all.end(), sequences.begin(), sequences.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a frame reached both pumps";
}

}  // namespace
