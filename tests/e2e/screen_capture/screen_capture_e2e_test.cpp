// The X11 screen-capture layer against a real X server: a window of another process with a known
// colour, captured while covered, resized, unmapped and closed; frames driven by its damage; the
// root as a monitor; the cursor drawn in; a server that goes away mid-capture, and one whose
// pixels the layer cannot read.
// gtest first: Xlib defines None, a name gtest uses too.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_forms.hpp"
#include "platform/screen_capture.hpp"
#include "support/colour_window_process.hpp"
#include "x11/x11_connection.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform::ScreenCaptureKind;

// The colour window helper of this suite.
class ColourWindow : public pelora::e2e::ColourWindowProcess {
 public:
  explicit ColourWindow(const std::string& colour, unsigned width = 400, unsigned height = 300)
      : ColourWindowProcess(COLOUR_WINDOW_PATH, colour, width, height) {}
};

struct Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // packed, as read
  std::chrono::steady_clock::time_point at;
  // Round trips the capture thread made to the X server since the frame before was read, and
  // within this frame's grab.
  std::uint64_t round_trips = 0;
  std::uint64_t grab_round_trips = 0;
};

// Records every frame (or only counts frames offered when `read` is off).
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Frame> frames;  // the last few (all of them with `keep_all`)
  bool keep_all = false;
  std::size_t read_count = 0;
  std::size_t offered = 0;
  int closes = 0;
  std::vector<std::string> failures;
  bool read = true;
  std::function<bool()> skip;  // true: leave this frame unread

  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return pred(); });
  }
  // How many frames were read over the next `period`.
  std::size_t read_during(std::chrono::milliseconds period) {
    std::size_t before = 0;
    {
      std::lock_guard lock(mutex);
      before = read_count;
    }
    std::this_thread::sleep_for(period);
    std::lock_guard lock(mutex);
    return read_count - before;
  }
  Frame last() {
    std::lock_guard lock(mutex);
    return frames.empty() ? Frame{} : frames.back();
  }
};

class RecordingSink final : public platform::ScreenCaptureSink {
 public:
  explicit RecordingSink(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
  platform::Result<void> frame(platform::ScreenFrame& frame) override {
    {
      std::lock_guard lock(recorder_->mutex);
      ++recorder_->offered;
      if (!recorder_->read || (recorder_->skip && recorder_->skip())) {
        recorder_->changed.notify_all();
        return platform::ok();
      }
    }
    const std::uint64_t before_grab = platform::x11::round_trips_of_this_thread();
    auto pixels = frame.map();
    if (!pixels) return platform::make_error(pixels.message());
    const std::uint64_t after_grab = platform::x11::round_trips_of_this_thread();
    Frame copy{pixels->width, pixels->height, {}, std::chrono::steady_clock::now(), after_grab - round_trips_seen_,
               after_grab - before_grab};
    round_trips_seen_ = after_grab;
    copy.pixels.resize(std::size_t{pixels->width} * pixels->height * 4);
    for (std::uint32_t y = 0; y < pixels->height; ++y) {
      std::copy_n(pixels->pixels + y * pixels->stride, std::size_t{pixels->width} * 4,
                  copy.pixels.data() + std::size_t{y} * pixels->width * 4);
    }
    std::lock_guard lock(recorder_->mutex);
    ++recorder_->read_count;
    recorder_->frames.push_back(std::move(copy));
    if (!recorder_->keep_all && recorder_->frames.size() > 4) recorder_->frames.erase(recorder_->frames.begin());
    recorder_->changed.notify_all();
    return platform::ok();
  }
  void closed() override {
    std::lock_guard lock(recorder_->mutex);
    ++recorder_->closes;
    recorder_->changed.notify_all();
  }
  void failed(const std::string& error) override {
    std::lock_guard lock(recorder_->mutex);
    recorder_->failures.push_back(error);
    recorder_->changed.notify_all();
  }

 private:
  std::shared_ptr<Recorder> recorder_;
  std::uint64_t round_trips_seen_ = 0;  // on the capture thread, which alone calls the sink
};

// Blue, green, red of the pixel at (x, y).
std::uint32_t bgr_at(const Frame& frame, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = frame.pixels.data() + (std::size_t{y} * frame.width + x) * 4;
  return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// An X server of the test's own beside the desktop's, so that it can go away under a capture. It
// does not reset when its last client leaves: a connection made meanwhile would be refused.
class PrivateServer {
 public:
  explicit PrivateServer(const char* screen) {
    int ready[2];
    if (pipe(ready) != 0) return;
    const std::string fd = std::to_string(ready[1]);
    std::vector<char*> argv{const_cast<char*>("Xvfb"),      const_cast<char*>("-displayfd"), const_cast<char*>(fd.c_str()),
                            const_cast<char*>("-screen"),  const_cast<char*>("0"),          const_cast<char*>(screen),
                            const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),       const_cast<char*>("-noreset"),
                            nullptr};
    if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    close(ready[1]);
    std::string number;
    pollfd wait{ready[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && ::poll(&wait, 1, 10'000) > 0 && read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    close(ready[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~PrivateServer() { end(); }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  const std::string& name() const { return name_; }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// DISPLAY names another server while it lives; the capture thread opens its connection from it.
class DisplayNamed {
 public:
  explicit DisplayNamed(const std::string& name) {
    if (const char* now = std::getenv("DISPLAY")) before_ = now;
    setenv("DISPLAY", name.c_str(), 1);
  }
  ~DisplayNamed() { setenv("DISPLAY", before_.c_str(), 1); }
  DisplayNamed(const DisplayNamed&) = delete;
  DisplayNamed& operator=(const DisplayNamed&) = delete;

 private:
  std::string before_;
};

class X11ScreenCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "the test runs on a desktop of its own (scripts/desktop_session)";
    // The pointer away from every window, so that only damage drives frames.
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, 1900, 1060);
    XSync(display_, False);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  platform::Result<std::unique_ptr<platform::ScreenCaptureSession>> start(std::uint64_t handle,
                                                                          ScreenCaptureKind kind = ScreenCaptureKind::Window,
                                                                          bool cursor = false) {
    platform::ScreenCaptureSettings settings;
    settings.source = {kind, handle};
    settings.capture_cursor = cursor;
    settings.poll_interval = 16'666'667ns;
    return layer_->start(settings, [r = recorder] { return std::make_unique<RecordingSink>(r); });
  }

  void warp(int x, int y) {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
  }

  ::Display* display_ = nullptr;
  std::shared_ptr<platform::ScreenCapture> layer_ = platform::linux_forms::x11_screen_capture();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(X11ScreenCapture, AWindowOfAnotherProcessGivesItsColourEvenWhenCovered) {
  ColourWindow target("3366cc");
  ASSERT_NE(target.window(), 0u);
  ColourWindow cover("ff0000", 600, 500);
  ASSERT_NE(cover.window(), 0u);
  // Over the target, whatever place the window manager chose for either.
  Window child;
  int tx = 0;
  int ty = 0;
  XTranslateCoordinates(display_, static_cast<::Window>(target.window()), DefaultRootWindow(display_), 0, 0, &tx, &ty,
                        &child);
  XMoveWindow(display_, static_cast<::Window>(cover.window()), tx - 50, ty - 50);
  XRaiseWindow(display_, static_cast<::Window>(cover.window()));
  XSync(display_, False);
  auto session = start(target.window());
  ASSERT_TRUE(session) << session.message();
  ASSERT_TRUE(recorder->wait([&] { return recorder->read_count >= 1; }));
  Frame frame = recorder->last();
  EXPECT_EQ(frame.width, 400u);
  EXPECT_EQ(frame.height, 300u);
  EXPECT_EQ(bgr_at(frame, 200, 150), 0x3366CCu);
  EXPECT_EQ(bgr_at(frame, 0, 0), 0x3366CCu);
  ASSERT_TRUE(target.command("colour 20c040"));
  ASSERT_TRUE(recorder->wait([&] { return bgr_at(recorder->frames.back(), 10, 10) == 0x20C040u; }));
  EXPECT_TRUE((*session)->stop());
}

TEST_F(X11ScreenCapture, FramesFollowDamageAndAnIdleWindowGivesNone) {
  ColourWindow target("808080");
  auto session = start(target.window());
  ASSERT_TRUE(session) << session.message();
  ASSERT_TRUE(recorder->wait([&] { return recorder->read_count >= 1; }));
  std::this_thread::sleep_for(300ms);  // measuring a quiet window: nothing may come in this time
  std::size_t idle_start;
  {
    std::lock_guard lock(recorder->mutex);
    idle_start = recorder->offered;
  }
  std::this_thread::sleep_for(500ms);
  {
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->offered, idle_start) << "an idle window gives no frames";
  }
  ASSERT_TRUE(target.command("animate 60"));
  std::this_thread::sleep_for(200ms);
  const std::size_t read = recorder->read_during(1s);
  EXPECT_GE(read, 50u) << "a client drawing at 60 Hz";
  EXPECT_LE(read, 70u);
  EXPECT_TRUE((*session)->stop());
}

TEST_F(X11ScreenCapture, ASkippedChangeIsOfferedAgainUntilItIsRead) {
  ColourWindow target("808080");
  auto session = start(target.window());
  ASSERT_TRUE(session);
  ASSERT_TRUE(recorder->wait([&] { return recorder->read_count >= 1; }));
  int skips = 3;
  {
    std::lock_guard lock(recorder->mutex);
    recorder->skip = [&skips] { return skips-- > 0; };
  }
  ASSERT_TRUE(target.command("colour 102030"));
  ASSERT_TRUE(recorder->wait([&] { return bgr_at(recorder->frames.back(), 5, 5) == 0x102030u; }))
      << "the one change was skipped three times and still arrived";
  EXPECT_TRUE((*session)->stop());
}

TEST_F(X11ScreenCapture, ResizeUnmapAndCloseOfTheWindow) {
  ColourWindow target("3366cc");
  auto session = start(target.window());
  ASSERT_TRUE(session);
  ASSERT_TRUE(recorder->wait([&] { return recorder->read_count >= 1; }));
  for (auto [w, h] : {std::pair{640u, 360u}, std::pair{321u, 203u}, std::pair{800u, 600u}}) {
    ASSERT_TRUE(target.command("size " + std::to_string(w) + " " + std::to_string(h)));
    ASSERT_TRUE(recorder->wait([&, w = w, h = h] {
      return recorder->frames.back().width == w && recorder->frames.back().height == h;
    })) << w << "x" << h;
    EXPECT_EQ(bgr_at(recorder->last(), w - 1, h - 1), 0x3366CCu);
  }
  ASSERT_TRUE(target.command("unmap"));
  ASSERT_TRUE(target.command("colour 00ff00"));
  ASSERT_TRUE(target.command("map"));
  ASSERT_TRUE(target.command("colour 0000ff"));
  ASSERT_TRUE(recorder->wait([&] { return bgr_at(recorder->frames.back(), 1, 1) == 0x0000FFu; }))
      << "frames again after the window was mapped again";
  target.quit();
  ASSERT_TRUE(recorder->wait([&] { return recorder->closes == 1; })) << "the window's end is the Closed report";
  EXPECT_TRUE((*session)->stop());
}

TEST_F(X11ScreenCapture, StartFailsForAWindowThatIsGone) {
  std::uint64_t gone;
  {
    ColourWindow target("3366cc");
    gone = target.window();
    target.quit();
  }
  auto session = start(gone);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.message(), platform::SCREEN_CAPTURE_ITEM_FAILED);
  auto none = start(0, ScreenCaptureKind::Monitor);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.message(), platform::SCREEN_CAPTURE_ITEM_FAILED);
}

TEST_F(X11ScreenCapture, TheRootAsAMonitorWithTheCursorDrawnIn) {
  ColourWindow target("3366cc");
  XMoveWindow(display_, static_cast<::Window>(target.window()), 100, 100);
  XSync(display_, False);
  auto session = start(DefaultRootWindow(display_), ScreenCaptureKind::Monitor, true);
  ASSERT_TRUE(session) << session.message();
  ASSERT_TRUE(recorder->wait([&] { return recorder->read_count >= 1; }));
  EXPECT_EQ(recorder->last().width, 1920u);
  EXPECT_EQ(recorder->last().height, 1080u);
  // The window where the server says it is, in a frame: the window manager decides where it
  // goes, and moves it a moment after it was asked to, so the place is asked again each time.
  Window child;
  int wx = 0;
  int wy = 0;
  ASSERT_TRUE(recorder->wait([&] {
    XTranslateCoordinates(display_, static_cast<::Window>(target.window()), DefaultRootWindow(display_), 0, 0, &wx, &wy,
                          &child);
    const Frame& f = recorder->frames.back();
    if (wx < 0 || wy < 0 || wx + 400 > static_cast<int>(f.width) || wy + 300 > static_cast<int>(f.height)) return false;
    const auto x = static_cast<std::uint32_t>(wx), y = static_cast<std::uint32_t>(wy);
    return bgr_at(f, x, y) == 0x3366CCu && bgr_at(f, x + 399, y + 299) == 0x3366CCu;
  })) << "no frame shows the window where the server has it, at " << wx << "," << wy;
  // The pointer moved over the screen makes frames by itself, with the cursor in them.
  std::size_t before;
  {
    std::lock_guard lock(recorder->mutex);
    before = recorder->read_count;
  }
  // The pointer keeps moving until frames came: on a loaded machine the capture thread may poll
  // only once over a short burst of moves, and one poll sees one move.
  bool moved_frames = false;
  for (int step = 0; step < 250 && !moved_frames; ++step) {
    warp(wx + 150 + (step % 10) * 2, wy + 100 + step % 10);
    moved_frames = recorder->wait([&] { return recorder->read_count >= before + 3; }, 20ms);
  }
  ASSERT_TRUE(moved_frames) << "the pointer poll";
  const Frame frame = recorder->last();
  int cursor_pixels = 0;
  for (int y = wy + 100; y < wy + 140; ++y) {
    for (int x = wx + 150; x < wx + 200; ++x) {
      if (bgr_at(frame, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)) != 0x3366CCu) ++cursor_pixels;
    }
  }
  EXPECT_GT(cursor_pixels, 10) << "the cursor is drawn into the frame";
  EXPECT_TRUE((*session)->stop());
}

// A monitor's frames follow what windows draw on it, as a window's follow its own drawing.
TEST_F(X11ScreenCapture, TheRootFollowsAWindowDrawingOnIt) {
  ColourWindow target("20a040", 800, 600);
  auto session = start(DefaultRootWindow(display_), ScreenCaptureKind::Monitor, true);
  ASSERT_TRUE(session) << session.message();
  ASSERT_TRUE(recorder->wait([&] { return recorder->read_count >= 1; }));
  ASSERT_TRUE(target.command("animate 60"));
  std::this_thread::sleep_for(200ms);
  const std::size_t read = recorder->read_during(1s);
  std::printf("root frames in 1 s with a window drawing at 60 Hz: %zu\n", read);
  // 60 on a quiet machine and 7 on one loaded to 12 on 8 cores; an unchanging screen gives none,
  // so the floor only tells following the damage from missing it.
  EXPECT_GE(read, 3u);
  EXPECT_TRUE((*session)->stop());
}

// What a frame costs in waits for the server, which decide the rate while the server is busy
// painting: a window's frames one round trip each; with the cursor drawn in, the grab still one
// (the pointer, the window's place and a changed cursor image come with it), and the pointer polls
// between frames only while none comes.
TEST_F(X11ScreenCapture, OneRoundTripToTheServerPerFrame) {
  struct Case {
    const char* name;
    ScreenCaptureKind kind;
    bool cursor;
  };
  const Case cases[] = {
      {"a window", ScreenCaptureKind::Window, false},
      {"a window with the cursor", ScreenCaptureKind::Window, true},
      {"the screen with the cursor", ScreenCaptureKind::Monitor, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder = std::make_shared<Recorder>();
    recorder->keep_all = true;
    ColourWindow target("808080", 640, 360);
    ASSERT_TRUE(target.command("animate 60"));
    const std::uint64_t handle = c.kind == ScreenCaptureKind::Window ? target.window() : DefaultRootWindow(display_);
    auto session = start(handle, c.kind, c.cursor);
    ASSERT_TRUE(session) << session.message();
    ASSERT_TRUE(recorder->wait([&] { return recorder->read_count >= 60; }, 20s));
    ASSERT_TRUE((*session)->stop());
    std::lock_guard lock(recorder->mutex);
    // The first frame made the image and named the pixmap.
    const std::vector<Frame> steady(recorder->frames.begin() + 1, recorder->frames.end());
    std::uint64_t total = 0;
    std::uint64_t most = 0;
    for (const Frame& frame : steady) {
      EXPECT_EQ(frame.grab_round_trips, 1u) << "the grab";
      total += frame.round_trips;
      most = std::max(most, frame.round_trips);
    }
    std::printf("%s: %.2f round trips per frame over %zu frames (at most %llu)\n", c.name,
                static_cast<double>(total) / static_cast<double>(steady.size()), steady.size(),
                static_cast<unsigned long long>(most));
    // Without the cursor nothing is polled: exactly the grab.
    if (!c.cursor) {
      EXPECT_EQ(total, steady.size());
    }
  }

  // Frames that only the pointer's moves make cost the grab alone: the poll that saw a move was
  // not waited for, nor were the polls that saw none.
  SCOPED_TRACE("the screen with only the pointer moving");
  recorder = std::make_shared<Recorder>();
  recorder->keep_all = true;
  ColourWindow still("404040", 640, 360);
  auto session = start(DefaultRootWindow(display_), ScreenCaptureKind::Monitor, true);
  ASSERT_TRUE(session) << session.message();
  ASSERT_TRUE(recorder->wait([&] { return recorder->read_count >= 1; }));
  for (int step = 0; step < 500 && !recorder->wait([&] { return recorder->read_count >= 31; }, 20ms); ++step) {
    warp(100 + (step % 50) * 4, 100 + step % 7);
  }
  ASSERT_TRUE((*session)->stop());
  std::lock_guard lock(recorder->mutex);
  ASSERT_GE(recorder->frames.size(), 31u) << "the pointer's moves made too few frames";
  for (std::size_t i = 1; i < recorder->frames.size(); ++i) {
    EXPECT_EQ(recorder->frames[i].round_trips, 1u) << "frame " << i;
  }
}

// The cursor image is kept between frames, so a change of it must still reach them: the window's
// own cursor replaces the screen's once the pointer is over it, with nothing else moving.
TEST_F(X11ScreenCapture, ACursorThatChangesShapeIsDrawnInItsNewShape) {
  ColourWindow target("3366cc", 400, 300);
  ASSERT_TRUE(target.command("raise"));
  Window child;
  int wx = 0;
  int wy = 0;
  XTranslateCoordinates(display_, static_cast<::Window>(target.window()), DefaultRootWindow(display_), 0, 0, &wx, &wy,
                        &child);
  warp(wx + 200, wy + 150);
  auto session = start(DefaultRootWindow(display_), ScreenCaptureKind::Monitor, true);
  ASSERT_TRUE(session) << session.message();
  ASSERT_TRUE(recorder->wait([&] { return recorder->read_count >= 1; }));
  // The pixels around the pointer that the cursor changed from the window's colour.
  const auto cursor_shape = [&](const Frame& frame) {
    std::vector<bool> shape;
    for (int y = wy + 120; y < wy + 180; ++y) {
      for (int x = wx + 170; x < wx + 230; ++x) {
        shape.push_back(bgr_at(frame, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)) != 0x3366CCu);
      }
    }
    return shape;
  };
  const std::vector<bool> before = cursor_shape(recorder->last());
  ASSERT_GT(std::count(before.begin(), before.end(), true), 10) << "a cursor in the first frame";
  ASSERT_TRUE(target.command("cursor"));
  ASSERT_TRUE(recorder->wait([&] { return cursor_shape(recorder->frames.back()) != before; }))
      << "the watch replaced the arrow";
  EXPECT_TRUE((*session)->stop());
}

// The server going away is no Closed report: the capture fails, the sink hears why at once, and
// the stop says the same.
TEST_F(X11ScreenCapture, AServerThatGoesAwayFailsTheCaptureWithTheLayersText) {
  PrivateServer server("640x480x24");
  ASSERT_FALSE(server.name().empty()) << "a second Xvfb";
  ::Display* other = XOpenDisplay(server.name().c_str());
  ASSERT_NE(other, nullptr);
  const std::uint64_t root = DefaultRootWindow(other);
  XCloseDisplay(other);
  platform::Result<std::unique_ptr<platform::ScreenCaptureSession>> session = platform::make_error("not started");
  {
    DisplayNamed named(server.name());
    session = start(root, ScreenCaptureKind::Monitor);
  }
  ASSERT_TRUE(session) << session.message();
  ASSERT_TRUE(recorder->wait([&] { return recorder->read_count >= 1; }));
  EXPECT_EQ(recorder->last().width, 640u);
  server.end();
  const std::string lost = "Graphics capture error: the connection to the X server was lost";
  ASSERT_TRUE(recorder->wait([&] { return !recorder->failures.empty(); })) << "the sink hears of the end";
  {
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->failures, std::vector<std::string>{lost});
    EXPECT_EQ(recorder->closes, 0);
  }
  auto stopped = (*session)->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.message(), platform::SCREEN_CAPTURE_ERROR_PREFIX + lost);
}

// On a desktop of depth 30 (ten bits a channel), run alone: neither the screen nor a window of
// the default visual can give frames of 8-bit blue, green, red, so the start says so instead of
// a capture that never delivers.
using X11ScreenCaptureDeep = X11ScreenCapture;

TEST_F(X11ScreenCaptureDeep, ADisplayItCannotReadIsRefusedAtTheStart) {
  ASSERT_EQ(DefaultDepth(display_, DefaultScreen(display_)), 30) << "run on a screen of depth 30";
  ColourWindow window("3366cc");
  ASSERT_NE(window.window(), 0u);
  const std::string unreadable = "Graphics capture error: the display's pixels are not 32-bit blue, green, red";
  for (auto [kind, handle] : {std::pair{ScreenCaptureKind::Monitor, std::uint64_t{DefaultRootWindow(display_)}},
                              std::pair{ScreenCaptureKind::Window, window.window()}}) {
    auto session = start(handle, kind, true);
    ASSERT_FALSE(session) << (kind == ScreenCaptureKind::Monitor ? "the screen" : "a window");
    EXPECT_EQ(session.message(), unreadable);
  }
}

}  // namespace
