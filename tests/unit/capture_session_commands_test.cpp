// A capture session as the page runs it on the simulated desktop, with the simulated
// screen-capture and sound layers and a fake clock: start, frames and sound chunks through shared
// buffers, stop, and how each end of a capture reaches the page.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <numeric>
#include <set>
#include <thread>

#include "desktop_capture/capture_session_bodies.hpp"
#include "desktop_capture/desktop_capture_state.hpp"
#include "desktop_capture/shared_buffer_dispatch.hpp"
#include "lib/screen_share_window.hpp"
#include "lib/windows.hpp"
#include "support/log_capture.hpp"
#include "support/sim_program.hpp"
#include "support/sound_test_support.hpp"

namespace {

using host::Json;
using host::sim::PageAnswer;
using host::sim::SimWindow;
using platform::sim::SimFrame;
using platform::sim::SimScreenCaptureScript;
using namespace std::chrono_literals;

// A visible top-level window of 640x480 at (100,100), the kind the listing offers as a source. The
// pid matters beyond the listing: a capture of this window with sound targets that process, which
// TheSourceDecidesWhoseSoundIsCaptured checks with 900.
platform::WindowFacts capturable_window(std::uint32_t pid) {
  platform::WindowFacts facts;
  facts.visible = true;
  facts.own_root = true;
  facts.rect = platform::DesktopRect{100, 100, 100 + 640, 100 + 480};
  facts.pid = pid;
  facts.title = "Editor";
  return facts;
}

// Two times run side by side in these tests. The program's waits and frame timestamps follow the
// fake clock, which stands still until a test advances it, while the fixture's own polling limits
// use real time. The main thread is the test's thread and does its queued work when the backend is
// pumped, so a test that doesn't pump keeps a posted buffer waiting.
struct CaptureSession : ::testing::Test {
  // Held in an optional so that a test can destroy the whole program and build another in place.
  // In_place constructs it with the fixture, before SetUp starts it.
  std::optional<pelora::testing::SimProgram> program{std::in_place};
  std::shared_ptr<SimWindow> main;
  std::string picker;
  std::string window_source;
  std::string monitor_source;

  // Order matters: the monitor and window must be set before the listing, because the picker
  // session id and the source ids come out of that listing. TheProgramsEndJoinsARunningCapture
  // calls this a second time on a fresh program, so each value it stores must be one that can
  // simply be overwritten.
  void SetUp() override {
    ASSERT_TRUE(program->start().ok()) << program->errors;
    ASSERT_TRUE(program->end_the_startup_flow());
    host::AppHandle handle = program->handle();
    ASSERT_TRUE(pelora::create_main_window(handle).ok());
    main = program->backend->window("main");
    // A build with both video and sound capture. Other tests lower it to take something away:
    // 20347 still captures video but has no sound, and 17763 refuses the capture altogether.
    program->system.os_version->set(20348);
    program->system.monitors->set({{1, {0, 0, 1920, 1080}, true, "A"}});
    // Handle 50 shows up again as 0x32 in the log lines that name the captured window.
    program->system.windows->set({{50, capturable_window(900)}});
    auto listing = call("desktop_capture_list_sources", Json::object());
    ASSERT_TRUE(listing.first) << listing.second;
    picker = listing.second["pickerSessionId"];
    // The listing puts the monitor ahead of the window, so index 0 is the monitor and index 1 the
    // window. With a second monitor or window these indexes would have to change.
    monitor_source = listing.second["sources"][0]["id"];
    window_source = listing.second["sources"][1]["id"];
  }

  platform::sim::SimScreenCapture& layer() { return *program->system.screen_capture; }
  host::FakeClock& clock() { return *program->clock; }

  // Pumps the main thread, where buffers are posted, until the page has its answer.
  std::pair<bool, Json> answer(const std::shared_ptr<PageAnswer>& pending) {
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. After a missing
    // answer the test goes on and normally fails again on the value it compares.
    EXPECT_TRUE(pump_until([&] { return pending->done(); })) << "no answer";
    return {pending->ok(), pending->value()};
  }
  // Answers come from runtime threads without a task for the main thread, so this looks again
  // every millisecond rather than waiting for one.
  bool pump_until(const std::function<bool()>& done) {
    // Real time, not the fake clock: nothing in this loop advances the fake clock, so a limit
    // measured on it would not run out and a lost answer would hang the test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      program->backend->pump();
      std::this_thread::sleep_for(1ms);
    }
    // One more pump runs what was queued between the last pump and the condition coming true, and
    // the condition is then read again, so the result describes the state after that work.
    program->backend->pump();
    return done();
  }
  std::shared_ptr<pelora::desktop_capture::FrameQueue> session_queue() {
    // The lock is held through this local until the function returns, so the session cannot be
    // taken out between the check and the copy of its queue pointer. Without an active session the
    // result is null.
    auto fields = program->handle().state<pelora::desktop_capture::DesktopCaptureState>()->lock();
    return fields->active ? fields->active->frame_queue : nullptr;
  }
  bool session_stored() {
    return program->handle().state<pelora::desktop_capture::DesktopCaptureState>()->lock()->active.has_value();
  }
  std::pair<bool, Json> call(const std::string& command, Json input) {
    return answer(main->invoke(command, {{"input", std::move(input)}}));
  }

  // The defaults make a valid profile without sound, so a test names just the value it is about.
  // The picker id is the one from SetUp; source ids of a later listing need that listing's id
  // instead.
  Json start_input(const std::string& source, std::uint32_t width = 1920, std::uint32_t height = 1080,
                   std::uint32_t rate = 30) {
    return {{"pickerSessionId", picker}, {"sourceId", source}, {"includeSystemAudio", false},
            {"width", width},            {"height", height},   {"frameRate", rate}};
  }
  // A started session's id.
  std::string start(Json input) {
    auto started = call("desktop_capture_start", std::move(input));
    EXPECT_TRUE(started.first) << started.second;
    // The empty id lets the caller run on after a failed start; a test that must not continue
    // checks for it.
    if (!started.first) return "";
    EXPECT_EQ(started.second["transport"], "shared-buffer");
    EXPECT_EQ(started.second["audioAvailable"], false);
    return started.second["captureSessionId"];
  }
  std::shared_ptr<PageAnswer> next_frame(const std::string& id) {
    return main->invoke("desktop_capture_next_frame", {{"input", {{"captureSessionId", id}}}});
  }
  // Calls that are waiting for a frame by the time it returns: each holds the session's queue and
  // sleeps on the clock.
  std::vector<std::shared_ptr<PageAnswer>> waiting_next_frames(const std::string& id, std::size_t count) {
    const std::size_t before = clock().sleepers();
    // A weak pointer keeps this function out of the count it reads: the shared pointer returned by
    // session_queue is gone by the end of the statement. If the count then stood at 1, three new
    // calls would be seen once it reached 4.
    std::weak_ptr<pelora::desktop_capture::FrameQueue> queue = session_queue();
    const long held = queue.use_count();
    std::vector<std::shared_ptr<PageAnswer>> calls;
    for (std::size_t i = 0; i < count; ++i) calls.push_back(next_frame(id));
    EXPECT_TRUE(pump_until([&] { return queue.use_count() >= held + static_cast<long>(count); }));
    EXPECT_TRUE(clock().wait_for_sleepers(before + count));
    return calls;
  }
  std::pair<bool, Json> stop(const std::string& id) { return call("desktop_capture_stop", {{"captureSessionId", id}}); }

  // A frame one interval (at up to 30 frames a second) after the last.
  bool offer(SimFrame frame) {
    // At 30 frames a second the interval is about 33.3 ms, so 34 ms is the smallest whole step
    // after which the frame is not skipped. The step also shows in the timestamps: the first frame
    // offered after a start carries 34000 microseconds.
    clock().advance(34ms);
    // The result is the layer's: false means that this frame ended the capture, as an empty or too
    // short one does. A skipped frame still gives true.
    return layer().last_run()->offer(std::move(frame));
  }
  // Counts what the main window has received from any session, video and sound alike, so a test
  // with earlier deliveries compares against a count taken before.
  std::size_t posted() const { return main->shared_buffers().size(); }
};

TEST_F(CaptureSession, ProfilesOutsideTheRangesAreRefusedBeforeTheBuildIsAsked) {
  // On this build even a valid profile is refused, so each bad profile below has two reasons to
  // fail. Getting capture_profile_invalid shows which check comes first.
  program->system.os_version->set(17763);
  // Each case puts one value one step past its limit and keeps the other two valid, so a refusal
  // can be blamed on that value alone: 7681 is refused here, while 7680 is accepted by the next
  // test.
  struct Case {
    std::uint32_t width, height, rate;
  } refused[] = {{319, 1080, 30}, {7681, 1080, 30}, {1920, 179, 30}, {1920, 4321, 30}, {1920, 1080, 0}, {1920, 1080, 121}};
  for (const Case& c : refused) {
    auto answer = call("desktop_capture_start", start_input(window_source, c.width, c.height, c.rate));
    EXPECT_EQ(answer.second, "capture_profile_invalid") << c.width << "x" << c.height << "@" << c.rate;
  }
  // The same build with a valid profile now reaches the build check and gets its code.
  EXPECT_EQ(call("desktop_capture_start", start_input(window_source)).second, "native_bridge_unavailable");
  // Neither refusal may get as far as the capture layer.
  EXPECT_EQ(layer().starts(), 0u);
}

TEST_F(CaptureSession, TheLargestProfileIsClampedToTheCapturesLimits) {
  // The largest values that the range check lets through, so the limits seen below are applied
  // afterwards and without an error to the page.
  const std::string id = start(start_input(monitor_source, 7680, 4320, 120));
  const auto& settings = layer().last_run()->settings();
  EXPECT_EQ(settings.source.kind, platform::ScreenCaptureKind::Monitor);
  EXPECT_EQ(settings.source.handle, 1u);
  // One second divided by 60 is 16,666,666.67 ns, rounded up to a whole nanosecond. The 120 frames
  // a second that were asked for would have given about half of that.
  EXPECT_EQ(settings.poll_interval, 16'666'667ns) << "60 frames a second at most";
  ASSERT_TRUE(offer(SimFrame{7680, 4320}));
  auto frame = answer(next_frame(id));
  ASSERT_TRUE(frame.first) << frame.second;
  // The source is twice the limit in both directions, so 7680x4320 is halved to 3840x2160 and
  // keeps its shape. At four bytes a pixel the buffer holds 33,177,600 bytes.
  EXPECT_EQ(frame.second["width"], 3840);
  EXPECT_EQ(frame.second["height"], 2160);
  EXPECT_EQ(main->shared_buffers().back().bytes.size(), 3840u * 2160 * 4);
  EXPECT_TRUE(stop(id).first);
}

TEST_F(CaptureSession, AStartThatCannotRunLeavesNothingBehind) {
  struct Case {
    const char* name;
    SimScreenCaptureScript script;
    std::string answer;
  };
  SimScreenCaptureScript item_gone;
  item_gone.start_error = platform::SCREEN_CAPTURE_ITEM_FAILED;
  SimScreenCaptureScript crashes;
  crashes.start_throws = true;
  SimScreenCaptureScript hangs;
  hangs.start_hangs = true;
  const Case cases[] = {
      {"item gone", item_gone, "capture_start_failed:Failed to convert item to `GraphicsCaptureItem`"},
      {"thread crashed", crashes, "capture_start_failed:Failed to join thread"},
      {"never starts", hangs, "capture_start_failed:Timed out waiting for the capture to start"},
  };
  // The hanging case ends by this timeout. The loop does not move the fake clock, so the limit is
  // kept short to keep the test quick.
  layer().set_start_timeout(100ms);
  for (const Case& c : cases) {
    // The script applies to the next start alone, so each case sets its own just before the call.
    layer().script_next(c.script);
    EXPECT_EQ(call("desktop_capture_start", start_input(window_source)).second, c.answer) << c.name;
    EXPECT_EQ(layer().running(), 0u) << c.name << ": the capture thread has ended";
    // A session left in the state would make the following case answer capture_already_active
    // instead of its own error.
    EXPECT_FALSE(session_stored());
  }
  // An id that the picker session did not list is refused with the same code as a source that has
  // gone.
  EXPECT_EQ(call("desktop_capture_start", {{"pickerSessionId", picker}, {"sourceId", "other"}, {"includeSystemAudio", false},
                                           {"width", 1920}, {"height", 1080}, {"frameRate", 30}})
                .second,
            "source_unavailable");
  // The window disappears after it was listed: its id is still one the picker handed out, so this
  // refusal depends on looking at the system again at the start.
  program->system.windows->set({});
  EXPECT_EQ(call("desktop_capture_start", start_input(window_source)).second, "source_unavailable");
  // Just the three scripted cases reached the layer; both unavailable sources were turned away
  // before it.
  EXPECT_EQ(layer().starts(), 3u);
}

TEST_F(CaptureSession, FramesReachThePageWithTheirHeadersBeforeTheirReplies) {
  const std::string id = start(start_input(window_source));
  EXPECT_EQ(call("desktop_capture_start", start_input(window_source)).second, "capture_already_active");

  // Both sides are odd on purpose: the page gets them rounded down to even numbers, 1000x700.
  ASSERT_TRUE(offer(SimFrame{1001, 701, 0xFF102030}));
  auto first = answer(next_frame(id));
  ASSERT_TRUE(first.first) << first.second;
  EXPECT_EQ(first.second, (Json{{"sequence", 1}, {"width", 1000}, {"height", 700}, {"timestampUs", 34'000}}));
  ASSERT_EQ(posted(), 1u);
  // Read directly after the reply and without another pump, so the buffer must have been posted by
  // the time the reply was there.
  const auto buffer = main->shared_buffers().back();
  EXPECT_EQ(buffer.header_json, R"({"captureSessionId":")" + id +
                                    R"(","format":"BGRA","height":700,"kind":"pelora.desktop-capture.video-frame",)"
                                    R"("sequence":1,"timestampUs":34000,"width":1000})");
  ASSERT_EQ(buffer.bytes.size(), 1000u * 700 * 4);
  // With rows of 1000 pixels, pixel 1234 is column 234 of the second row, so the check also
  // reaches past the first row. The colour 0xFF102030 appears in memory as blue 30, green 20, red
  // 10, alpha FF, which is the BGRA the header announces.
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.bytes.begin() + 4 * 1234, buffer.bytes.begin() + 4 * 1235),
            (std::vector<std::uint8_t>{0x30, 0x20, 0x10, 0xFF}));

  // Skipped frames take no number; a resize gives frames of the new size, each scaled alone.
  clock().advance(1ms);
  // Offered straight to the layer, because the helper would advance 34 ms. At 1 ms after the last
  // frame it falls inside the 33.3 ms interval and is skipped, yet the layer still reports
  // success; the next accepted frame therefore gets number 2.
  ASSERT_TRUE(layer().last_run()->offer(SimFrame{1001, 701}));
  // Larger than the requested 1920x1080, so it is scaled by 0.75 in both directions. The 640x480
  // frame after it fits already and is passed on without being enlarged.
  ASSERT_TRUE(offer(SimFrame{2560, 1440}));
  auto second = answer(next_frame(id));
  ASSERT_TRUE(second.first);
  EXPECT_EQ(second.second["sequence"], 2);
  EXPECT_EQ(second.second["width"], 1920);
  EXPECT_EQ(second.second["height"], 1080);
  ASSERT_TRUE(offer(SimFrame{640, 480}));
  auto third = answer(next_frame(id));
  EXPECT_EQ(third.second["sequence"], 3);
  EXPECT_EQ(third.second["width"], 640);
  // The number in the buffer's header must equal the one in the reply, since the page has both to
  // match a buffer with its call.
  EXPECT_EQ(Json::parse(main->shared_buffers().back().header_json)["sequence"], 3);
  EXPECT_EQ(posted(), 3u);
  EXPECT_TRUE(stop(id).first);
}

TEST_F(CaptureSession, AWaitWithoutFramesTimesOutAndTheNextCallStillGetsOne) {
  const std::string id = start(start_input(window_source));
  auto waiting = waiting_next_frames(id, 1)[0];
  // Each advance of one whole wait ends the call's wait if it had begun; no frame comes meanwhile.
  for (int i = 0; i < 50 && !waiting->done(); ++i) {
    clock().advance(2s);
    (void)waiting->wait(20ms);
  }
  EXPECT_EQ(answer(waiting).second, "capture_frame_timeout");
  // The timeout belonged to that one call: the session and its queue stay open, so a frame that
  // comes later is delivered as usual.
  ASSERT_TRUE(offer(SimFrame{640, 480}));
  EXPECT_TRUE(answer(next_frame(id)).first);
  EXPECT_TRUE(stop(id).first);
}

TEST_F(CaptureSession, EndsOfACaptureAnswerEveryLaterCallUntilTheStop) {
  struct Case {
    const char* name;
    bool close;
    SimFrame last;
    std::string answer;
    std::optional<std::string> stop_error;
  };
  SimFrame short_frame{640, 480};
  // One byte less than 640 x 480 x 4 = 1,228,800. The size lies within the profile, so no scaling
  // step comes between this frame and the length check.
  short_frame.length = 640 * 480 * 4 - 1;
  const Case cases[] = {
      {"window closed", true, {}, "capture_ended", std::nullopt},
      {"empty frame", false, SimFrame{0, 0}, "capture_frame_empty",
       "capture_stop_failed:Windows capture error: Frame handler error: capture_frame_empty"},
      {"short frame that needs no scaling", false, short_frame, "capture_frame_invalid",
       "capture_stop_failed:Windows capture error: Frame handler error: capture_frame_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = start(start_input(window_source));
    auto run = layer().last_run();
    // A good frame is queued first and not fetched. It is what the later posted() check is about:
    // the end has to win over a frame that was already waiting.
    ASSERT_TRUE(offer(SimFrame{640, 480}));
    if (c.close) {
      ASSERT_TRUE(run->close());
    } else {
      EXPECT_FALSE(offer(c.last));
    }
    // The end is recorded on the capture thread, so the calls below must wait for that thread;
    // asked earlier, they could still be given the queued frame.
    ASSERT_TRUE(run->wait_until_ended());
    // Asked three times because the end must be kept, not handed to the first caller and then
    // forgotten.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answer(next_frame(id)).second, c.answer);
    EXPECT_EQ(posted(), 0u) << "a queued frame is dropped by the end, not drained";
    // An ended capture keeps its place until the page stops it, so a new start is still refused
    // here.
    EXPECT_EQ(call("desktop_capture_start", start_input(window_source)).second, "capture_already_active");
    auto stopped = stop(id);
    // A closed window is an ordinary end and the stop succeeds. A bad frame is an error of the
    // capture thread, and the stop is where that thread's result comes out, so it reports the same
    // code again in the longer text.
    if (c.stop_error) {
      EXPECT_EQ(stopped, std::make_pair(false, Json(*c.stop_error)));
    } else {
      EXPECT_EQ(stopped, std::make_pair(true, Json(nullptr)));
    }
    EXPECT_EQ(answer(next_frame(id)).second, "capture_session_unavailable");
    EXPECT_EQ(stop(id), std::make_pair(true, Json(nullptr))) << "the session is gone whatever the stop said";
  }
}

TEST_F(CaptureSession, AStopForAnotherIdChangesNothingAndAStoppedCaptureCanStartAgainAtOnce) {
  const std::string id = start(start_input(window_source));
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Three near misses: another case, a trailing space, and an unrelated id. Ids are compared
  // exactly, and a stop that matches nothing still answers success, whereas a request for a frame
  // is refused.
  for (const std::string& other : {upper, id + " ", std::string("c")}) {
    EXPECT_EQ(stop(other), std::make_pair(true, Json(nullptr)));
    EXPECT_EQ(answer(next_frame(other)).second, "capture_session_unavailable");
  }
  EXPECT_EQ(layer().running(), 1u);
  ASSERT_TRUE(offer(SimFrame{640, 480}));
  EXPECT_TRUE(answer(next_frame(id)).first);

  EXPECT_EQ(stop(id), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(layer().running(), 0u) << "the reply comes once the capture thread has ended";
  // Started directly after the stop's answer with no wait between, which works because the old
  // session and its thread are gone by then.
  const std::string again = start(start_input(monitor_source));
  EXPECT_NE(again, id);
  ASSERT_TRUE(offer(SimFrame{1920, 1080}));
  auto frame = answer(next_frame(again));
  EXPECT_EQ(frame.second["sequence"], 1) << "a new session numbers from 1";
  EXPECT_EQ(answer(next_frame(id)).second, "capture_session_unavailable");
  EXPECT_TRUE(stop(again).first);
}

TEST_F(CaptureSession, CallsWaitingTogetherEachGetTheirOwnFrameAndAStopEndsTheRest) {
  const std::string id = start(start_input(window_source));
  auto calls = waiting_next_frames(id, 3);
  auto a = calls[0], b = calls[1], c = calls[2];
  ASSERT_TRUE(offer(SimFrame{640, 480}));
  ASSERT_TRUE(offer(SimFrame{640, 480}));
  // Two frames can satisfy two calls. Which two is left to the scheduling, so the test counts
  // finished calls rather than naming them.
  ASSERT_TRUE(pump_until([&] { return int(a->done()) + int(b->done()) + int(c->done()) == 2; }));
  std::set<int> sequences;
  std::shared_ptr<PageAnswer> still_waiting;
  for (const auto& pending : {a, b, c}) {
    if (!pending->done()) {
      still_waiting = pending;
      continue;
    }
    ASSERT_TRUE(pending->ok()) << pending->value();
    sequences.insert(pending->value()["sequence"].get<int>());
  }
  // A set drops duplicates, so a frame delivered twice would leave one number here and fail. The
  // order of the answers is not checked.
  EXPECT_EQ(sequences, (std::set<int>{1, 2}));
  ASSERT_TRUE(still_waiting);
  EXPECT_EQ(stop(id), std::make_pair(true, Json(nullptr)));
  // This call took hold of the queue before the stop, so it hears that the queue was closed. A
  // call made after the stop finds no session and gets the other code.
  EXPECT_EQ(answer(still_waiting).second, "capture_ended") << "not capture_session_unavailable";
}

// A call that waits for its frame holds no worker of the runtime: with more of them pending than
// there are workers, the other asynchronous commands still answer at once.
TEST_F(CaptureSession, CallsWaitingForFramesLeaveEveryWorkerFree) {
  const std::string id = start(start_input(window_source));
  program->system.processes->set({{31, "editor", std::filesystem::path("/usr/bin/editor"), std::nullopt}});
  // More calls than the runtime has workers: if each held one while it waited, none would be left
  // and the two commands below could not answer.
  auto waiting = waiting_next_frames(id, host::RuntimeLimits{}.workers + 4);
  auto version = main->invoke("plugin:app|version");
  auto activity = main->invoke("list_activity_processes");
  ASSERT_TRUE(pump_until([&] { return version->done() && activity->done(); }));
  EXPECT_TRUE(version->ok() && version->value().is_string()) << version->value();
  EXPECT_TRUE(activity->ok() && activity->value().is_array()) << activity->value();
  for (const auto& call : waiting) EXPECT_FALSE(call->done()) << "still waiting for its frame";
  // The whole wait for a frame is two seconds, and all the calls began at the same fake time, so
  // one step ends them together.
  clock().advance(2s);
  for (const auto& call : waiting) EXPECT_EQ(answer(call), std::make_pair(false, Json("capture_frame_timeout")));
  EXPECT_TRUE(stop(id).first);
}

// Nor does a stop while its capture thread takes its time to end, nor a listing or an icon call
// while the system is slow to answer: with a workers' worth of them waiting on their blocking
// work, the other commands still answer at once.
TEST_F(CaptureSession, SlowStopsListingsAndIconCallsLeaveEveryWorkerFree) {
  // These three are shared because the hooks that copy them belong to the program, a fixture
  // member that outlives this function's locals.
  auto released = std::make_shared<std::latch>(1);
  auto ending = std::make_shared<std::atomic<bool>>(false);
  auto queried = std::make_shared<std::atomic<int>>(0);
  SimScreenCaptureScript slow_end;
  // Runs as the capture is ending: it first reports that it got there, then blocks until the test
  // opens the latch, which keeps the stop pending.
  slow_end.before_end = [released, ending] {
    ending->store(true);
    released->wait();
  };
  layer().script_next(std::move(slow_end));
  const std::string id = start(start_input(window_source));
  // The same instant as the processStartedAtUnixSeconds sent with the icon calls below. The two
  // must agree, because a pid together with its start time names one particular process.
  const auto started = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'500));
  program->system.processes->set({{31, "editor", std::filesystem::path("/usr/bin/editor"), started}});
  program->system.icons->set_file_icon("/usr/bin/editor", platform::IconPixels{1, 1, {9, 8, 7, 255}});
  program->system.processes->hold_queries([released, queried] {
    ++*queried;
    released->wait();
  });
  // Opens the latch if the test leaves early. Without it the held queries and the ending capture
  // thread would stay blocked while the fixture is taken down. The destructor looks first because
  // counting a latch below zero is undefined.
  struct Release {
    std::shared_ptr<std::latch> latch;
    ~Release() {
      if (latch->try_wait()) return;
      latch->count_down();
    }
  } release{released};

  // Half listings and half icon calls, so with 4 workers there would be two of each. Together they
  // make a full set of workers, and the held stop comes on top.
  const int each = static_cast<int>(host::RuntimeLimits{}.workers / 2);
  std::vector<std::shared_ptr<PageAnswer>> listings, icons;
  auto stopping = main->invoke("desktop_capture_stop", {{"input", {{"captureSessionId", id}}}});
  for (int i = 0; i < each; ++i) {
    listings.push_back(main->invoke("list_activity_processes"));
    icons.push_back(main->invoke("extract_activity_process_icon", {{"pid", 31}, {"processStartedAtUnixSeconds", 1'700'000'500}}));
  }
  // Waits until the capture thread is in its ending hook and all the queries have begun. Measuring
  // earlier could find free workers merely because the slow calls had not started.
  EXPECT_TRUE(pump_until([&] { return ending->load() && queried->load() >= 2 * each; }))
      << "waiting in their blocking work: " << queried->load() << " of " << 2 * each << " calls";

  const auto asked = std::chrono::steady_clock::now();
  auto version = main->invoke("plugin:app|version");
  // A stop has to look into the session state to find that its id matches nothing. That it answers
  // at once shows the first stop does not keep the state locked while it waits for its thread.
  auto other_stop = main->invoke("desktop_capture_stop", {{"input", {{"captureSessionId", "another"}}}});
  EXPECT_TRUE(pump_until([&] { return version->done() && other_stop->done(); }));
  // Measured in real time, because the fake clock stands still through this whole test.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_TRUE(version->ok() && version->value().is_string()) << version->value();
  EXPECT_EQ(answer(other_stop), std::make_pair(true, Json(nullptr)));
  EXPECT_FALSE(stopping->done()) << "the stop answers once the capture thread has ended";

  // Lets the capture thread and all the held queries go on at once; the pending answers can now
  // arrive.
  released->count_down();
  EXPECT_EQ(answer(stopping), std::make_pair(true, Json(nullptr)));
  for (const auto& listing : listings) {
    auto listed = answer(listing);
    EXPECT_TRUE(listed.first && listed.second.size() == 1) << listed.second;
  }
  for (const auto& icon : icons) {
    auto fetched = answer(icon);
    // The scripted icon is a single pixel, but the page receives it scaled up to 128.
    EXPECT_TRUE(fetched.first && fetched.second["width"] == 128) << fetched.second.dump().substr(0, 200);
  }
}

TEST_F(CaptureSession, AFailedPostLosesItsFrameAndTheNextCallGetsTheNext) {
  const std::string id = start(start_input(window_source));
  ASSERT_TRUE(offer(SimFrame{640, 480}));
  // Switched on once the frame is in the queue, so the call takes the frame out and then fails to
  // post it. That is why the following answer carries number 2.
  main->fail("post_shared_buffer");
  EXPECT_EQ(answer(next_frame(id)).second, "shared_buffer_post_failed");
  main->recover("post_shared_buffer");
  ASSERT_TRUE(offer(SimFrame{640, 480}));
  auto next = answer(next_frame(id));
  EXPECT_EQ(next.second["sequence"], 2) << "the lost frame is not delivered again";
  EXPECT_EQ(posted(), 1u);
  EXPECT_TRUE(stop(id).first);
}

// The page hears the code alone; what the transport said goes to the warning line.
TEST_F(CaptureSession, AFailedDeliveryAnswersItsCodeAloneAndLogsWhatHappened) {
  pelora::testing::LogCapture log(host::log::Level::Warn);
  const std::string id = start(start_input(window_source));
  // From here the page keeps the buffers it receives. Three may be out at once, so the loop uses
  // them up and the fourth frame finds none to go into.
  main->hold_shared_buffers(true);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(offer(SimFrame{640, 480}));
    ASSERT_TRUE(answer(next_frame(id)).first);
  }
  ASSERT_TRUE(offer(SimFrame{640, 480}));
  // The equality is the point: the detail after the colon, which the log line below must contain,
  // may not appear in the page's answer.
  EXPECT_EQ(answer(next_frame(id)).second, "shared_buffer_create_failed");
  EXPECT_TRUE(log.contains("warning", "shared_buffer_create_failed:the page still holds all 3 shared buffers")) << log.text();
  EXPECT_TRUE(stop(id).first);
}

// A post whose web view has gone by the time the main thread takes it is dropped: the call
// answers at once, without waiting out the delivery's time.
TEST_F(CaptureSession, ADeliveryToAWebViewThatIsGoneEndsAtOnce) {
  const std::string id = start(start_input(window_source));
  ASSERT_TRUE(offer(SimFrame{640, 480}));
  // Counted before the call, so that one more sleeper means the delivery's own wait has begun.
  const std::size_t before = clock().sleepers();
  auto pending = next_frame(id);
  ASSERT_TRUE(clock().wait_for_sleepers(before + 1)) << "the post is queued and its wait runs";
  // Nothing has pumped the main thread since the call was made, so the post is still queued when
  // the web view goes. The pump inside answer() then runs it against a missing view.
  ASSERT_TRUE(main->destroy().ok());
  // The fake clock is not advanced here, so the delivery's time cannot have run out. The answer
  // can only come from the dropped post, although it bears the timeout's code.
  EXPECT_EQ(answer(pending), std::make_pair(false, Json("shared_buffer_dispatch_timeout")));
  EXPECT_EQ(posted(), 0u);
}

TEST_F(CaptureSession, AMainThreadBusyForFiveSecondsTimesTheDeliveryOut) {
  const std::string id = start(start_input(window_source));
  ASSERT_TRUE(offer(SimFrame{640, 480}));
  const std::size_t before = clock().sleepers();
  auto pending = next_frame(id);
  // Nobody pumps the main thread: the post waits there while the delivery's wait runs out.
  ASSERT_TRUE(clock().wait_for_sleepers(before + 1));
  clock().advance(5s);
  // Waits on the answer directly; the answer() helper would pump the main thread and let the post
  // through.
  ASSERT_TRUE(pending->wait());
  EXPECT_EQ(pending->value(), "shared_buffer_dispatch_timeout");
  // The late post gets its turn after its call has given up. The stop that follows shows that the
  // session survives this.
  program->backend->pump();
  EXPECT_TRUE(stop(id).first);
}

TEST_F(CaptureSession, DeliveriesAsTheEventLoopEnds) {
  const std::string id = start(start_input(window_source));
  ASSERT_TRUE(offer(SimFrame{640, 480}));
  const std::size_t before = clock().sleepers();
  auto queued = next_frame(id);
  ASSERT_TRUE(clock().wait_for_sleepers(before + 1)) << "the post is queued and its wait runs";
  // The loop ends with the post still queued: it is dropped unrun, and the wait ends at once.
  program->backend->end_loop();
  // The clock has not moved, so this wait ends because the post was dropped and not because five
  // seconds went by.
  ASSERT_TRUE(queued->wait());
  EXPECT_EQ(queued->value(), "shared_buffer_dispatch_timeout");
  // Later posts are refused outright.
  ASSERT_TRUE(offer(SimFrame{640, 480}));
  // With the loop ended the message cannot even be queued. The call fails straight away, and its
  // code differs from that of a post which was accepted and then lost.
  auto refused = next_frame(id);
  ASSERT_TRUE(refused->wait());
  EXPECT_EQ(refused->value(), "shared_buffer_dispatch_failed:runtime error: failed to send message to the webview");
  EXPECT_EQ(posted(), 0u);
  EXPECT_TRUE(stop(id).first);
}

TEST_F(CaptureSession, AStopDuringAStartWaitsForTheStateAndFindsNothingToStop) {
  std::latch capture_thread_waits(1);
  std::latch release(1);
  SimScreenCaptureScript held;
  // Holds the start inside the layer until the test releases it. The first latch tells the test
  // that this point is reached, the second lets the start finish.
  held.before_start = [&] {
    capture_thread_waits.count_down();
    release.wait();
  };
  layer().script_next(held);
  std::shared_ptr<PageAnswer> started;
  // The start holds the thread it runs on (the main thread, in the program) and the state.
  std::thread starting([&] { started = main->invoke("desktop_capture_start", {{"input", start_input(window_source)}}); });
  // The stop must not be sent before the start is inside the layer, or it could get the state
  // first and answer without waiting.
  capture_thread_waits.wait();
  auto stopping = main->invoke("desktop_capture_stop", {{"input", {{"captureSessionId", "c"}}}});
  // A real pause that gives a stop which doesn't wait the time to answer and be noticed. It cannot
  // fail a correct program, because the state stays held until the release.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopping->done()) << "the stop waits for the state the start holds";
  release.count_down();
  starting.join();
  ASSERT_TRUE(started->ok()) << started->value();
  // Once it gets the state, the stop finds a session whose id is not "c", so it succeeds and
  // leaves the new capture running.
  EXPECT_EQ(answer(stopping), std::make_pair(true, Json(nullptr)));
  const std::string id = started->value()["captureSessionId"];
  EXPECT_EQ(layer().running(), 1u);
  EXPECT_TRUE(stop(id).first);
}

// The page that ran a capture is gone once the main window shows a new document; the new one
// knows nothing of the old session and must be able to share at once.
TEST_F(CaptureSession, ANewDocumentInTheMainWindowEndsTheCaptureAndItsScreenShareWindows) {
  struct Case {
    const char* name;
    // Returns void so that a case can use ASSERT_TRUE inside its lambda. A failure there leaves
    // just the lambda, and the loop body goes on.
    std::function<void()> replace;
  } cases[] = {
      {"the web process died and the page was loaded again", [&] { main->end_web_process(); }},
      {"a navigation committed", [&] { ASSERT_TRUE(main->navigate("pelora-app://localhost/auth")); }},
      {"the page reloaded", [&] { main->reload(); }},
  };
  pelora::testing::LogCapture log(host::log::Level::Info);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The page's own request for a new window with the marker address, answered by creating one.
    // It is opened before the capture starts, and its label is kept so that it can be looked up
    // after the page is replaced.
    auto share = main->request_new_window({pelora::screen_share_marker_url});
    ASSERT_EQ(share.kind, host::NewWindowResponse::Kind::Create);
    const std::string share_label = share.window->label();
    const std::string id = start(start_input(window_source));
    auto waiting = waiting_next_frames(id, 1)[0];

    c.replace();
    // Checked before anything is pumped: the session must be out of the state when the replacement
    // returns, even if its capture thread is still ending. The thread's end is awaited separately
    // below.
    EXPECT_FALSE(session_stored()) << "taken out at once, so that a start can follow";
    EXPECT_EQ(answer(waiting).second, "capture_ended");
    EXPECT_TRUE(pump_until([&] { return layer().running() == 0; })) << "the capture thread is stopped";
    EXPECT_FALSE(program->handle().get_window(share_label)) << "the old page's screen-share window is closed";
    EXPECT_TRUE(program->handle().get_window("main"));

    const std::string again = start(start_input(monitor_source));
    ASSERT_FALSE(again.empty());
    ASSERT_TRUE(offer(SimFrame{1920, 1080}));
    // A number of 1 shows that the new page has a fresh session and not the rest of the old one.
    EXPECT_EQ(answer(next_frame(again)).second["sequence"], 1);
    EXPECT_EQ(answer(next_frame(id)).second, "capture_session_unavailable");
    EXPECT_EQ(stop(id), std::make_pair(true, Json(nullptr))) << "the old page's stop, late, finds nothing";
    EXPECT_TRUE(stop(again).first);
  }
  // Without a capture a new document closes nothing.
  auto share = main->request_new_window({pelora::screen_share_marker_url});
  // The same kind of window as in the loop, but no session is active now, so the reload leaves it
  // open.
  main->reload();
  EXPECT_TRUE(program->handle().get_window(share.window->label()));

  // What a person reads in the log: each start and stop with what was captured.
  EXPECT_TRUE(log.contains("info", "started: window 0x32, up to 1920x1080 at 30 fps, without sound")) << log.text();
  // The log writes handles in hexadecimal: 0x32 is window 50 and 0x1 is monitor 1 from SetUp. The
  // stop lines carry their cause in brackets, which tells a replaced page from a page that stopped
  // the capture itself.
  EXPECT_TRUE(log.contains("info", "started: monitor 0x1, up to 1920x1080 at 30 fps, without sound")) << log.text();
  EXPECT_TRUE(log.contains("info", "stopping (the main window shows a new document): window 0x32")) << log.text();
  EXPECT_TRUE(log.contains("info", "stopping (the page stopped it): monitor 0x1")) << log.text();
}

TEST_F(CaptureSession, TheProgramsEndJoinsARunningCapture) {
  const std::string id = start(start_input(window_source));
  auto waiting = waiting_next_frames(id, 1)[0];
  // A second owner keeps the simulated layer alive, so its count of running threads can still be
  // read after the program is destroyed.
  auto layer_kept = program->system.screen_capture;
  // What the program does once its event loop has ended.
  pelora::desktop_capture::stop_active_capture(*program->handle().state<pelora::desktop_capture::DesktopCaptureState>());
  // Read with no pump or wait in between: the call above must have joined the capture thread
  // before it returned.
  EXPECT_EQ(layer_kept->running(), 0u);
  ASSERT_TRUE(waiting->wait());
  EXPECT_EQ(waiting->value(), "capture_ended");
  program.reset();

  // Without it, the last holder of the state joins the thread all the same.
  program.emplace();
  // Called by hand because gtest runs it once a test. It replaces the window, the picker id and
  // the source ids, which belonged to the destroyed program.
  SetUp();
  start(start_input(window_source));
  layer_kept = program->system.screen_capture;
  // Nobody has stopped this capture, so the thread has to be joined while the program's own
  // objects are destroyed.
  program.reset();
  EXPECT_EQ(layer_kept->running(), 0u);
}

// Sessions with sound. The sound thread waits on the fake clock in 100 ms steps, so every stop of
// a session with sound keeps the clock moving until it has answered.
struct CaptureSound : CaptureSession {
  void TearDown() override {
    // There is nothing to stop if a test has destroyed its program and not built another.
    if (!program) return;
    // A failed assertion may leave a capture running: its sound thread is joined with the clock moving.
    auto& state = *program->handle().state<pelora::desktop_capture::DesktopCaptureState>();
    // The stop blocks until the sound thread has seen its flag, which takes fake time, so it has
    // to run while the helper moves the clock. After a test that stopped its own capture there is
    // no session left and this returns quickly.
    EXPECT_GE(sound_test::advance_until_done(clock(), [&] { pelora::desktop_capture::stop_active_capture(state); }), 0);
  }

  platform::sim::SimSoundCapture& sound() { return *program->system.sound_capture; }
  Json sound_input(const std::string& source) {
    Json input = start_input(source);
    input["includeSystemAudio"] = true;
    return input;
  }
  // A started session with sound whose stream runs; its stream is sound().activations().back().
  std::string start_with_sound(const std::string& source) {
    auto started = call("desktop_capture_start", sound_input(source));
    EXPECT_TRUE(started.first) << started.second;
    if (!started.first) return "";
    EXPECT_EQ(started.second["audioAvailable"], true);
    // The reply may come before the stream runs. Waiting here gives callers a known starting
    // point, and as the clock stands still meanwhile, the time they read next is the start of the
    // chunk schedule.
    EXPECT_TRUE(sound_test::eventually([&] { return stream()->started(); }));
    return started.second["captureSessionId"];
  }
  // Needs at least one activation, since back() on an empty list is undefined. It follows the
  // newest session, so keep the pointer if an older stream is still of interest.
  std::shared_ptr<platform::sim::SimStream> stream() { return sound().activations().back().stream; }
  // One packet, once the sound thread has put it into the ring (the layer lets go of a packet
  // only after that).
  void deliver(std::vector<float> samples) {
    stream()->deliver(std::move(samples));
    EXPECT_TRUE(sound_test::eventually([&] { return stream()->packets_waiting() == 0; }));
  }
  std::shared_ptr<PageAnswer> next_audio(const std::string& id) {
    return main->invoke("desktop_capture_next_audio", {{"input", {{"captureSessionId", id}}}});
  }
  // Pumps the main thread and moves the clock on by `step` until the page has its answer.
  std::pair<bool, Json> advancing(const std::shared_ptr<PageAnswer>& pending, std::chrono::milliseconds step,
                                  int steps = 1000) {
    // The clock moves by at most step x steps: one second for the default count at 1 ms, 20
    // seconds for stop_sound. A small step keeps the overshoot past a due time small, and a small
    // count proves that something ended early.
    for (int i = 0; i < steps && !pending->done(); ++i) {
      program->backend->pump();
      // Looks for the answer in real time before each step, so work that is already under way can
      // finish without fake time being charged for it.
      if (pending->wait(1ms)) break;
      clock().advance(step);
    }
    return answer(pending);
  }
  std::pair<bool, Json> stop_sound(const std::string& id) {
    return advancing(main->invoke("desktop_capture_stop", {{"input", {{"captureSessionId", id}}}}), 100ms, 200);
  }
  // A start run off the test's thread, with the clock moving, for sound that takes time to fail.
  std::pair<bool, Json> start_advancing(Json input) {
    std::shared_ptr<PageAnswer> started;
    // The start blocks until the sound has started or failed, and some failures are timeouts on
    // the fake clock. Run directly it would wait for a clock that nobody moves.
    EXPECT_GE(sound_test::advance_until_done(clock(), [&] { started = main->invoke("desktop_capture_start", {{"input", input}}); }), 0);
    return answer(started);
  }
  static std::vector<float> counting(std::size_t count, float first) {
    std::vector<float> samples(count);
    // Consecutive whole numbers make a lost, repeated or swapped sample visible. The largest used
    // here is 7879, and floats hold whole numbers exactly up to 2^24, so the comparisons can be
    // exact.
    std::iota(samples.begin(), samples.end(), first);
    return samples;
  }
  // The last posted buffer's samples.
  std::vector<float> posted_samples() {
    const auto bytes = main->shared_buffers().back().bytes;
    std::vector<float> samples(bytes.size() / 4);
    // Copied rather than cast, because a byte buffer may not be read as floats in place. One chunk
    // of 7680 bytes gives 1920 samples, which is 960 frames of two channels.
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
  }
};

TEST_F(CaptureSound, TheSourceDecidesWhoseSoundIsCaptured) {
  // Given a known value so that the monitor case can be recognised by it.
  sound().set_own_process_id(77);
  // A window is heard through its own process tree. A monitor is heard as everything except this
  // program's tree, which keeps the program's own sound out of what it shares.
  struct Case {
    const std::string* source;
    std::uint32_t pid;
    platform::LoopbackMode mode;
  } cases[] = {{&window_source, 900, platform::LoopbackMode::IncludeTargetProcessTree},
               {&monitor_source, 77, platform::LoopbackMode::ExcludeTargetProcessTree}};
  for (const Case& c : cases) {
    const std::string id = start_with_sound(*c.source);
    EXPECT_EQ(sound().activations().back().pid, c.pid);
    EXPECT_EQ(sound().activations().back().mode, c.mode);
    // The second pass starts a new capture, so the first must be stopped completely; the checks
    // after this line make sure that the stop's answer means just that.
    EXPECT_EQ(stop_sound(id), std::make_pair(true, Json(nullptr)));
    EXPECT_TRUE(stream()->stopped()) << "the sound thread has ended by the stop's answer";
    EXPECT_TRUE(stream()->released());
    EXPECT_EQ(layer().running(), 0u);
  }
}

TEST_F(CaptureSound, ChunksFollowTheScheduleWithSilenceWhereNoSoundCame) {
  const std::string id = start_with_sound(window_source);
  // The origin of the schedule. Chunk n is due (n + 1) x 20 ms after it: 40 ms for the first, 80
  // ms for the third.
  const host::SteadyTime started = clock().steady_now();

  // Nothing plays: the first chunk is silence, due 40 ms after the start.
  auto first = next_audio(id);
  clock().advance(39ms);
  // One millisecond before the due time. The real wait gives a chunk that comes too early the
  // chance to show itself.
  EXPECT_FALSE(first->wait(20ms));
  auto answered = advancing(first, 1ms);
  EXPECT_EQ(answered, std::make_pair(true, Json{{"sequence", 1}, {"frames", 960}, {"channels", 2},
                                                {"sampleRate", 48000}, {"timestampUs", 0}}));
  EXPECT_GE(clock().steady_now() - started, 40ms);
  ASSERT_EQ(posted(), 1u);
  EXPECT_EQ(main->shared_buffers().back().header_json,
            R"({"captureSessionId":")" + id +
                R"(","channels":2,"format":"F32","frames":960,"kind":"pelora.desktop-capture.audio-frame",)"
                R"("sampleRate":48000,"sequence":1,"timestampUs":0})");
  // 960 frames of two channels at four bytes a sample are 7680 bytes. At 48000 frames a second
  // that is 20 ms of sound, the step between the timestamps.
  EXPECT_EQ(main->shared_buffers().back().bytes, host::Bytes(7680, 0));

  // A whole chunk of sound goes out at once, without waiting for its due time.
  deliver(counting(1920, 1.0f));
  const host::SteadyTime delivered_at = clock().steady_now();
  auto second = answer(next_audio(id));
  EXPECT_EQ(second.second["sequence"], 2);
  EXPECT_EQ(second.second["timestampUs"], 20000);
  // The second chunk was due at 60 ms, but the clock has not moved since the sound arrived: a full
  // chunk in the ring is handed out without a wait.
  EXPECT_EQ(clock().steady_now(), delivered_at);
  EXPECT_EQ(posted_samples(), counting(1920, 1.0f));

  // Half a chunk is not handed out: the due chunk is silence and the half waits for the rest.
  deliver(counting(960, 5000.0f));
  auto third = advancing(next_audio(id), 1ms);
  EXPECT_EQ(third.second["sequence"], 3);
  EXPECT_EQ(third.second["timestampUs"], 40000);
  EXPECT_GE(clock().steady_now() - started, 80ms);
  EXPECT_EQ(main->shared_buffers().back().bytes, host::Bytes(7680, 0));
  deliver(counting(1920, 5960.0f));
  EXPECT_EQ(answer(next_audio(id)).second["sequence"], 4);
  // The waiting half, 5000 to 5959, is joined to the first half of the new packet, 5960 to 6919,
  // in one unbroken run. The silence sent in between neither replaced nor shifted it.
  EXPECT_EQ(posted_samples(), counting(1920, 5000.0f));

  // The sound thread ends (the device is gone): the chunks go on, silent, on schedule, and the
  // log says once why.
  pelora::testing::LogCapture log(host::log::Level::Info);
  stream()->lose_device();
  // Wait until the sound thread has really ended, so that the chunks below are made without it.
  ASSERT_TRUE(sound_test::eventually([&] { return sound().threads_left() == 1; }));
  for (int n = 5; n <= 7; ++n) {
    auto chunk = advancing(next_audio(id), 1ms);
    EXPECT_EQ(chunk.second["sequence"], n);
    EXPECT_EQ(chunk.second["timestampUs"], (n - 1) * 20000);
    // For chunk 5 this is 120 ms after the start, with a timestamp of 80000 microseconds. Losing
    // the device may not make the schedule run faster.
    EXPECT_GE(clock().steady_now() - started, (n + 1) * 20ms);
    EXPECT_EQ(main->shared_buffers().back().bytes, host::Bytes(7680, 0));
  }
  EXPECT_EQ(posted(), 7u);
  // The frames go on beside the sound.
  ASSERT_TRUE(offer(SimFrame{640, 480}));
  EXPECT_EQ(answer(next_frame(id)).second["sequence"], 1);
  EXPECT_TRUE(stop_sound(id).first);
  std::vector<std::string> ends;
  for (const auto& line : log.lines())
    if (line.find("sound capture ended") != std::string::npos) ends.push_back(line);
  // Three silent chunks and a stop came after the loss, and still the cause is logged a single
  // time.
  ASSERT_EQ(ends.size(), 1u) << log.text();
  EXPECT_TRUE(ends[0].starts_with("warning: sound capture ended: reading sound failed: The audio endpoint device has been unplugged.")) << ends[0];
}

TEST_F(CaptureSound, APageThatNeverAsksKeepsOnlyFourChunksAndThenCatchesUpWithSilence) {
  const std::string id = start_with_sound(window_source);
  // Two seconds of sound, one chunk a packet, numbered by packet, while the page asks for nothing.
  for (int packet = 0; packet < 100; ++packet) {
    // Each step is the 20 ms that one packet lasts, so the schedule moves on as fast as the sound
    // comes in. The value in each packet is its number, which later shows the packets that were
    // kept.
    clock().advance(20ms);
    stream()->deliver(std::vector<float>(1920, static_cast<float>(packet + 1)));
  }
  ASSERT_TRUE(sound_test::eventually([&] { return stream()->packets_waiting() == 0; }))
      << "the sound thread read every packet, none is left with the layer";
  // The ring kept the oldest four chunks and dropped the rest; the page behind the schedule then
  // gets silence at once until it has caught up.
  for (int n = 1; n <= 4; ++n) {
    // Taken with answer(), which leaves the clock alone: these four chunks are ready at once.
    EXPECT_EQ(answer(next_audio(id)).second["sequence"], n);
    EXPECT_EQ(posted_samples(), std::vector<float>(1920, static_cast<float>(n)));
  }
  const host::SteadyTime behind = clock().steady_now();
  // Chunk 5 was due at 120 ms, while the clock already stands two seconds on. Its time is long
  // past and the ring is empty, so silence comes without a wait.
  EXPECT_EQ(answer(next_audio(id)).second["sequence"], 5);
  EXPECT_EQ(main->shared_buffers().back().bytes, host::Bytes(7680, 0));
  EXPECT_EQ(clock().steady_now(), behind);
  deliver(std::vector<float>(1920, 0.5f));
  // New sound is used as soon as a whole chunk is there, even though the page is still behind the
  // schedule.
  EXPECT_EQ(answer(next_audio(id)).second["sequence"], 6);
  EXPECT_EQ(posted_samples(), std::vector<float>(1920, 0.5f));
  EXPECT_TRUE(stop_sound(id).first);
}

TEST_F(CaptureSound, ASoundThatCannotStartTakesTheVideoDownAndIsTheAnswer) {
  using platform::SoundFailure;
  using platform::SoundFailureKind;
  using platform::sim::SimActivationScript;
  // Builds a default script and lets the case change the one part it is about, which keeps each
  // row of the table to its own failure.
  auto with = [](auto change) {
    SimActivationScript script;
    change(script);
    return script;
  };
  struct Case {
    const char* name;
    const std::string* source;
    SimActivationScript script;
    std::string answer;
  };
  const Case cases[] = {
      {"refused", &window_source,
       with([](auto& s) { s.call_failure = SoundFailure{SoundFailureKind::AccessDenied, 0x80070005, "x"}; }),
       "audio_capture_start_failed:permission denied"},
      {"no such process", &window_source,
       with([](auto& s) { s.activation_failure = SoundFailure{SoundFailureKind::NotFound, 0x80070490, ""}; }),
       "audio_capture_start_failed:device not found"},
      {"no process loopback", &monitor_source,
       with([](auto& s) { s.activation_failure = SoundFailure{SoundFailureKind::NotImplemented, 0x80004001, ""}; }),
       "audio_capture_start_failed:unsupported OS version"},
      {"server failure", &monitor_source,
       with([](auto& s) { s.call_failure = SoundFailure{SoundFailureKind::Other, 0x2, "Connection refused"}; }),
       "audio_capture_start_failed:backend error: ActivateAudioInterfaceAsync: Connection refused (0x00000002)"},
      {"set-up threw", &window_source,
       with([](auto& s) { s.stream.on_initialize = [] { throw std::runtime_error("scripted failure"); }; }),
       "audio_capture_start_failed:backend error: wasapi process thread failed: scripted failure"},
      {"activation never completes", &window_source,
       with([](auto& s) { s.completion = SimActivationScript::Completion::Never; }),
       "audio_capture_start_failed:backend error: process loopback activation timed out"},
  };
  // The layer's count adds up over the whole test, so each case must raise it by exactly one: its
  // own sound thread, ended by the time the start has answered.
  std::size_t threads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sound().script_activation(c.script);
    // Compares the whole answer, so the page must receive the sound's error and not a session that
    // has video alone. The clock has to move here for the case whose activation times out.
    EXPECT_EQ(start_advancing(sound_input(*c.source)), std::make_pair(false, Json(c.answer)));
    EXPECT_EQ(layer().running(), 0u) << "the video capture thread has ended";
    EXPECT_EQ(sound().threads_left(), ++threads) << "and so has the sound thread";
    EXPECT_FALSE(session_stored());
  }
  // Nothing is left behind: a new start follows at once.
  const std::string id = start_with_sound(window_source);
  EXPECT_EQ(layer().running(), 1u);
  EXPECT_TRUE(stop_sound(id).first);
}

TEST_F(CaptureSound, WhatThePageHearsWhenThereIsNoChunkToGive) {
  // A session without sound: asked for none, or asked on a system without sound capture.
  struct Case {
    const char* name;
    bool include_sound;
    std::uint32_t build;
  } cases[] = {{"not asked for", false, 20348}, {"no sound on this system", true, 20347}};
  EXPECT_EQ(answer(next_audio("c")).second, "capture_session_unavailable") << "no capture at all";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program->system.os_version->set(c.build);
    Json input = start_input(window_source);
    input["includeSystemAudio"] = c.include_sound;
    // This helper also expects audioAvailable to be false, so both cases check that the page was
    // told at the start.
    const std::string id = start(input);
    EXPECT_EQ(answer(next_audio(id)).second, "audio_capture_unavailable");
    ASSERT_TRUE(offer(SimFrame{640, 480}));
    EXPECT_TRUE(answer(next_frame(id)).first) << "the frames go on";
    EXPECT_TRUE(stop(id).first);
  }
  // Neither session went as far as the sound layer.
  EXPECT_TRUE(sound().activations().empty());
  program->system.os_version->set(20348);

  const std::string id = start_with_sound(window_source);
  std::string upper = id;
  // Ids must match exactly here too, as they must for frames and stops.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(answer(next_audio(upper)).second, "capture_session_unavailable");

  // A chunk whose post fails is lost; the next one carries the next number.
  const std::size_t posted_before = posted();
  deliver(counting(1920, 1.0f));
  main->fail("post_shared_buffer");
  EXPECT_EQ(answer(next_audio(id)).second, "shared_buffer_post_failed");
  main->recover("post_shared_buffer");
  // The delivered sound went with the failed post, so this chunk is waited for until it is due.
  // The lost chunk used up number 1.
  EXPECT_EQ(advancing(next_audio(id), 1ms).second["sequence"], 2);
  EXPECT_EQ(posted(), posted_before + 1);

  EXPECT_TRUE(stop_sound(id).first);
  EXPECT_EQ(answer(next_audio(id)).second, "capture_session_unavailable");
}

// Object.keys of an answer as the page parses its text (integer-like keys aside, which no
// record has, a page's parser keeps the text's order).
std::vector<std::string> page_keys(const host::OrderedJson& object) {
  std::vector<std::string> keys;
  // Anything that is not an object gives an empty list, so an answer that failed to parse shows up
  // as a mismatch of keys.
  if (object.is_object())
    for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(CaptureSound, EveryRecordReachesThePageWithItsKeysInTheOrderOfItsTable) {
  using Keys = std::vector<std::string>;
  // Reads the raw text of the answer into a JSON type that keeps its order. The value() used
  // elsewhere is no help, because host::Json sorts its members and would hide a wrong order.
  auto page_answer = [&](const std::shared_ptr<PageAnswer>& pending) {
    EXPECT_TRUE(pump_until([&] { return pending->done(); }));
    EXPECT_TRUE(pending->ok()) << pending->text();
    // The last argument turns exceptions off: text that cannot be parsed gives a discarded value,
    // for which page_keys returns no keys.
    return host::OrderedJson::parse(pending->text(), nullptr, false);
  };
  auto invoke = [&](const std::string& command, Json input) {
    return page_answer(main->invoke(command, {{"input", std::move(input)}}));
  };
  program->system.processes->set({{900, "editor", std::filesystem::path("/usr/bin/editor.bin"), std::nullopt}});

  EXPECT_EQ(page_keys(page_answer(main->invoke("desktop_capture_capabilities"))),
            (Keys{"supported", "nativeVideoSupported", "systemAudioSupported"}));
  // A system that cannot capture adds a fourth key, the reason. The build is put back right after,
  // since the listing and the start below need it.
  program->system.os_version->set(17763);
  EXPECT_EQ(page_keys(page_answer(main->invoke("desktop_capture_capabilities"))),
            (Keys{"supported", "nativeVideoSupported", "systemAudioSupported", "reason"}));
  program->system.os_version->set(20348);

  auto listing = invoke("desktop_capture_list_sources", Json::object());
  EXPECT_EQ(page_keys(listing), (Keys{"pickerSessionId", "sources"}));
  ASSERT_EQ(listing["sources"].size(), 2u);
  // The two kinds of source differ in their fourth key: a monitor says whether it is the primary
  // one, a window names its application.
  EXPECT_EQ(page_keys(listing["sources"][0]), (Keys{"id", "kind", "title", "primary", "audioSupported"}));
  EXPECT_EQ(page_keys(listing["sources"][1]), (Keys{"id", "kind", "title", "applicationName", "audioSupported"}));
  const std::string picker_id = listing["pickerSessionId"];
  const std::string monitor_id = listing["sources"][0]["id"];
  const std::string window_id = listing["sources"][1]["id"];

  EXPECT_EQ(page_keys(invoke("desktop_capture_preview", {{"pickerSessionId", picker_id}, {"sourceId", monitor_id}})),
            (Keys{"mimeType", "dataBase64", "width", "height"}));

  Json input = sound_input(window_id);
  // This listing has a picker session of its own. The input was built with the id from SetUp,
  // which has to be replaced to go with the new source ids.
  input["pickerSessionId"] = picker_id;
  auto started = invoke("desktop_capture_start", input);
  EXPECT_EQ(page_keys(started), (Keys{"captureSessionId", "transport", "audioAvailable"}));
  const std::string id = started["captureSessionId"];
  ASSERT_TRUE(sound_test::eventually([&] { return stream()->started(); }));

  ASSERT_TRUE(offer(SimFrame{640, 480}));
  EXPECT_EQ(page_keys(page_answer(next_frame(id))), (Keys{"sequence", "width", "height", "timestampUs"}));

  deliver(counting(1920, 1.0f));
  auto chunk = next_audio(id);
  // The first helper brings the answer in while the clock moves; page_answer then finds it done
  // and just reads its text.
  ASSERT_TRUE(advancing(chunk, 1ms).first);
  EXPECT_EQ(page_keys(page_answer(chunk)), (Keys{"sequence", "frames", "channels", "sampleRate", "timestampUs"}));
  EXPECT_TRUE(stop_sound(id).first);
}

TEST_F(CaptureSound, AStopEndsAWaitingCallWithoutWaitingForIt) {
  const std::string id = start_with_sound(window_source);
  // A frame call waits too: its answer says the stop has closed the queue and is stopping the sound.
  auto frame = waiting_next_frames(id, 1)[0];
  // Taken after the frame call is known to be asleep, so that the next sleeper is the sound call.
  const std::size_t before = clock().sleepers();
  auto audio = next_audio(id);
  ASSERT_TRUE(clock().wait_for_sleepers(before + 1)) << "the call waits for its chunk";
  auto stopping = main->invoke("desktop_capture_stop", {{"input", {{"captureSessionId", id}}}});
  EXPECT_EQ(answer(frame).second, "capture_ended");
  // The waiting call looks every 2 ms and leaves long before its chunk is due (40 ms).
  EXPECT_EQ(advancing(audio, 1ms, 30), std::make_pair(false, Json("audio_capture_ended")));
  // At most 30 ms of fake time have passed since the start, less than one 100 ms step of the sound
  // thread, so that thread cannot have seen the stop yet.
  EXPECT_FALSE(stopping->done()) << "the stop still waits for the sound thread, which looks every 100 ms";
  EXPECT_EQ(advancing(stopping, 100ms, 200), std::make_pair(true, Json(nullptr)));
  EXPECT_TRUE(stream()->stopped());
  EXPECT_EQ(posted(), 0u);
  EXPECT_EQ(answer(next_audio(id)).second, "capture_session_unavailable");
}

TEST_F(CaptureSound, ANewDocumentStopsTheSoundWithoutHoldingTheMainThread) {
  const std::string id = start_with_sound(window_source);
  // Once a frame call waits, the sound thread is asleep on the clock too, so the next sleeper
  // counted is the sound call's own wait.
  auto frame = waiting_next_frames(id, 1)[0];
  const std::size_t before = clock().sleepers();
  auto audio = next_audio(id);
  ASSERT_TRUE(clock().wait_for_sleepers(before + 1)) << "the call waits for its chunk";
  // The sound thread looks at its stop flag only as the clock moves; the main thread comes back
  // from the new document before it has.
  main->reload();
  // The reload returned although the clock was still, so it did not wait for the sound thread. The
  // session is already out of the state at this point.
  EXPECT_FALSE(session_stored());
  EXPECT_EQ(answer(frame).second, "capture_ended");
  EXPECT_EQ(advancing(audio, 1ms, 30).second, "audio_capture_ended");
  auto ended = [&] { return stream()->stopped() && layer().running() == 0; };
  // The clock has to keep moving while the condition is polled, because the sound thread wakes by
  // it. The polling result is dropped here, and the next line checks the condition itself.
  EXPECT_GE(sound_test::advance_until_done(clock(), [&] { (void)sound_test::eventually(ended); }), 0);
  EXPECT_TRUE(ended()) << "the sound thread and the capture thread were stopped off the main thread";
  const std::string again = start_with_sound(monitor_source);
  EXPECT_TRUE(stop_sound(again).first);
}

TEST(DeliveryCodes, EachTransportFailureReachesThePageAsItsCodeAlone) {
  using pelora::desktop_capture::delivery_outcome;
  // A transport error is a code, optionally followed by a colon and details, and the page gets the
  // code. It must match in full: shared_buffer_create_failedx is unknown and becomes the general
  // shared_buffer_post_failed, as do other unknown texts and an empty one. The one exception is
  // "window not found", which is reported as the dispatch timeout.
  struct Case {
    const char* transport;
    const char* page;
  } cases[] = {
      {"shared_buffer_environment_unavailable:the page's web process has no shared-buffer receiver",
       "shared_buffer_environment_unavailable"},
      {R"(shared_buffer_create_failed:the page still holds all 3 shared buffers of kind "k")",
       "shared_buffer_create_failed"},
      {"shared_buffer_create_failed:memfd_create failed: Too many open files", "shared_buffer_create_failed"},
      {"shared_buffer_map_failed:mmap failed: Cannot allocate memory", "shared_buffer_map_failed"},
      {"shared_buffer_webview_unavailable:the page's shared-buffer receiver has not announced itself",
       "shared_buffer_webview_unavailable"},
      {"shared_buffer_post_failed:the header is not a JSON object", "shared_buffer_post_failed"},
      {"shared_buffer_dispatch_timeout:the page's shared-buffer receiver did not answer within 5000 ms",
       "shared_buffer_dispatch_timeout"},
      {"shared_buffer_dispatch_timeout:the window's web view is gone", "shared_buffer_dispatch_timeout"},
      {"shared_buffer_post_failed", "shared_buffer_post_failed"},
      {"window not found", "shared_buffer_dispatch_timeout"},
      {"window operations must run on the main thread", "shared_buffer_post_failed"},
      {"shared_buffer_create_failedx:no such code", "shared_buffer_post_failed"},
      {"shared_buffer_lost:no such code", "shared_buffer_post_failed"},
      {"", "shared_buffer_post_failed"},
  };
  for (const Case& c : cases) {
    auto heard = delivery_outcome(host::make_error(c.transport));
    ASSERT_FALSE(heard.ok()) << c.transport;
    EXPECT_EQ(heard.message(), c.page) << c.transport;
  }
  // A success passes through as it is.
  EXPECT_TRUE(delivery_outcome(host::ok()).ok());
}

TEST(SharedBufferHeader, MembersComeOutInByteOrderWithoutWhiteSpace) {
  using namespace pelora::desktop_capture;
  // The numbers are given as sequence, width, height and timestamp, yet the header lists its
  // members by name. FramesReachThePageWithTheirHeadersBeforeTheirReplies compares the same text
  // byte for byte, so both change together.
  EXPECT_EQ(video_frame_header("c1", {7, 1920, 1080, 123}),
            R"({"captureSessionId":"c1","format":"BGRA","height":1080,"kind":"pelora.desktop-capture.video-frame",)"
            R"("sequence":7,"timestampUs":123,"width":1920})");
  Json header = Json::object();
  header["z"] = "a\"b\\c\n\x01é";
  // The largest 64-bit unsigned value, 2^64 - 1, must come out digit for digit, which a detour
  // through a double would not manage. Added second, it is written first, because a capital A
  // comes before a small z in byte order.
  header["A"] = 18446744073709551615ull;
  EXPECT_EQ(encode_payload_header(header), "{\"A\":18446744073709551615,\"z\":\"a\\\"b\\\\c\\n\\u0001é\"}");
}

}  // namespace
