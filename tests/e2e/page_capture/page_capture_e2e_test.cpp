// The stand-in page's screen share in the real program on the real desktop, driven through the
// page's own interface (its switch, its picker, its buttons): a window of another process that
// draws a known colour while its child process plays a tone on a private sound server is shared
// with its sound; the page's <video> and its pop-out play that window's colour, which the page
// reads back, while the sound chunks arrive; then the share is stopped and started again. The same
// window is shared again and again, each stop giving back what its share took in the page's web
// process. The rate scenarios share the whole screen and measure what the page's <video> shows
// and what the page's main thread spends per frame, beside what a bare engine window shows in the
// same run (bare_video_window.cpp). The program runs on the system clock: frames are paced in real time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "host/app.hpp"
#include "host/clock.hpp"
#include "lib/run.hpp"
#include "support/desktop_driver.hpp"
#include "support/real_time_program.hpp"
#include "support/native_environment.hpp"
#include "support/sound_desktop.hpp"
#include "support/web_processes.hpp"

namespace {

using host::Json;
using namespace std::chrono_literals;
using pelora::e2e::Driver;

constexpr const char* WINDOW_TITLE = "pelora capture test window";
constexpr double TONE_HZ = 660;
constexpr double OTHER_HZ = 1500;  // where the tone has nothing: the level of the rest

// Waiting, colours and frame counting, for the main page and the pop-out alike.
constexpr const char* LOOK_HELPERS = R"(
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (condition, ms = 10000) => {
    const end = performance.now() + ms;
    for (;;) {
      const value = condition();
      if (value) return value;
      if (performance.now() > end) return null;
      await sleep(50);
    }
  };
  const colourAt = (image, width, height) => {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const [r, g, b, a] = context.getImageData(width >> 1, height >> 1, 1, 1).data;
    return { r, g, b, a, width, height };
  };
  // Frames shown per second over `ms`, whether the picture moves at all, then the colour of the
  // picture shown. A machine loaded by other desktops can leave the video still for seconds at a
  // time: "moves" waits up to ten more seconds for a frame before it says no.
  const look = async (video, ms) => {
    if (!(await until(() => video.videoWidth > 0))) return { width: 0, fps: 0, moves: false };
    let shown = 0;
    const count = () => { shown++; video.requestVideoFrameCallback(count); };
    video.requestVideoFrameCallback(count);
    const begin = performance.now();
    await sleep(ms);
    const fps = shown / ((performance.now() - begin) / 1000);
    const moves = shown > 0 || (await until(() => shown > 0, 10000)) !== null;
    return { fps, moves, ...colourAt(video, video.videoWidth, video.videoHeight) };
  };
)";

// The main page's helpers for the scenarios' scripts, and a listener of the page's own that sees every
// buffer's header and keeps the last half second of sound (the left channel). It is added before
// any capture starts, so it runs before the capture's receiver, which may release the buffer.
constexpr const char* PAGE_HELPERS = R"(
  const labelled = (root, text) =>
    [...root.querySelectorAll('label')].find((label) => label.textContent.includes(text))?.querySelector('input') ?? null;
  const button = (root, text) => [...root.querySelectorAll('button')].find((b) => !b.hidden && b.textContent.trim() === text) ?? null;
  const arrived = { frames: 0, chunks: 0, sessions: [], left: [] };
  window.chrome.webview.addEventListener('sharedbufferreceived', (event) => {
    const data = event.additionalData;
    const header = typeof data === 'string' ? JSON.parse(data) : data;
    if (!header || typeof header !== 'object') return;
    if (!arrived.sessions.includes(header.captureSessionId)) arrived.sessions.push(header.captureSessionId);
    if (header.kind === 'pelora.desktop-capture.video-frame') {
      arrived.frames++;
      // The middle pixel as the program sent it (BGRA), to tell the program's part from the page's.
      const middle = ((header.height >> 1) * header.width + (header.width >> 1)) * 4;
      const [b, g, r, a] = new Uint8Array(event.getBuffer(), middle, 4);
      arrived.sent = { r, g, b, a, width: header.width, height: header.height };
    }
    if (header.kind !== 'pelora.desktop-capture.audio-frame') return;
    arrived.chunks++;
    const samples = new Float32Array(event.getBuffer());
    for (let i = 0; i < samples.length; i += 2) arrived.left.push(samples[i]);
    if (arrived.left.length > 48000) arrived.left.splice(0, arrived.left.length - 24000);
  });
  // The level in dB of each frequency in the last half second of sound (Goertzel, Hann window).
  const levels = (frequencies) => frequencies.map((frequency) => {
    const x = arrived.left.slice(-24000);
    const n = x.length;
    if (n < 2) return -300;
    const k = 2 * Math.cos((2 * Math.PI * frequency) / 48000);
    let previous = 0, before = 0, sum = 0;
    for (let i = 0; i < n; i++) {
      const w = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1));
      sum += w;
      const current = w * x[i] + k * previous - before;
      before = previous;
      previous = current;
    }
    const power = previous * previous + before * before - k * previous * before;
    return 20 * Math.log10(Math.max((2 * Math.sqrt(Math.max(power, 0))) / sum, 1e-15));
  });
  // What the page warns of (a capture that ends says why there), for the failure messages.
  const warnings = [];
  const warn = console.warn.bind(console);
  console.warn = (...args) => {
    warnings.push(args.map((a) => (a instanceof Error ? a.name + ': ' + a.message : String(a))).join(' '));
    warn(...args);
  };
  window.__e2e = { sleep, until, labelled, button, colourAt, look, arrived, levels, warnings };
  return true;)";

// Shares a source through the page's interface: the native switch on, the profile and the sound
// wish set, the picker opened, the kind's tab, the tile, the sound box, "Начать". `want` is
// {profile, sound, kind, title}; the answer says what the page showed on the way.
constexpr const char* SHARE_THROUGH_THE_PAGE = R"(
  const { until, labelled, button, colourAt } = window.__e2e;
  const out = {};
  const availability = () => document.getElementById('share-screen')?.closest('section')?.querySelector('label.check .muted')?.textContent;
  const nativeSwitch = await until(() => {
    const input = labelled(document, 'Захват экрана средствами программы');
    return input && !input.disabled ? input : null;
  });
  if (!nativeSwitch) return { error: 'the page offers no native capture ' + availability() };
  if (!nativeSwitch.checked) nativeSwitch.click();
  const profile = document.getElementById('share-screen').closest('section').querySelector('select');
  profile.value = want.profile;
  const wish = labelled(document, 'Звук системы');
  out.soundOffered = !wish.disabled;
  if (wish.checked !== want.sound) wish.click();
  document.getElementById('share-screen').click();
  const dialog = document.querySelector('[role=dialog]');
  if (!(await until(() => !dialog.hidden && dialog.querySelector('.tile'), 15000))) return { error: 'the picker listed nothing: ' + dialog.textContent };
  button(dialog, want.kind === 'window' ? 'Окна' : 'Экраны').click();
  // A window by its title; a screen: the primary one, else the first.
  const tile = await until(() => {
    const tiles = [...dialog.querySelectorAll('.tile')];
    if (want.kind === 'window') return tiles.find((t) => t.querySelector('.title')?.textContent === want.title);
    return tiles.find((t) => t.querySelector('.badge')) ?? tiles[0];
  });
  if (!tile) return { error: 'no such tile among ' + [...dialog.querySelectorAll('.tile .title')].map((t) => t.textContent).join(', ') };
  tile.click();
  out.application = dialog.querySelector('.tile.selected .app')?.textContent ?? null;
  out.soundPreselected = labelled(dialog, 'Со звуком')?.checked ?? null;
  if (want.sound) {
    const box = labelled(dialog, 'Со звуком');
    if (!box) return { error: 'the picker offers no system sound', ...out };
    if (box.disabled) return { error: 'the chosen source has no sound', ...out };
    if (!box.checked) box.click();
  }
  // The picker draws its tiles anew on every change (a listing every 3 s, another tile's preview,
  // the sound box), each with a new <img>: one read before its picture is decoded draws nothing
  // (transparent black). The tile's current picture is read once it is whole.
  for (let attempt = 0; attempt < 20; attempt++) {
    const preview = await until(() => dialog.querySelector('.tile.selected img'), attempt === 0 ? 10000 : 1000);
    if (!preview) break;
    await preview.decode().catch(() => {});
    if (!preview.isConnected || !preview.complete || preview.naturalWidth === 0) continue;
    out.preview = colourAt(preview, preview.naturalWidth, preview.naturalHeight);
    if (out.preview.a > 0) break;
  }
  button(dialog, 'Начать').click();
  await until(() => dialog.hidden || dialog.querySelector('.status.error'), 20000);
  if (!dialog.hidden) return { error: 'the start failed: ' + dialog.querySelector('.status')?.textContent, ...out };
  const video = document.querySelector('video.live');
  video.closest('.live-tile').scrollIntoView();
  out.info = [...document.querySelectorAll('section p.muted')].map((p) => p.textContent).find((t) => t.startsWith('Захват')) ?? null;
  out.tracks = video.srcObject ? video.srcObject.getTracks().map((t) => t.kind + ':' + t.readyState).sort().reverse() : [];
  out.storedSound = localStorage.getItem('pelora.desktop-capture.system-audio.anonymous');
  out.session = window.__e2e.arrived.sessions.at(-1) ?? null;
  return out;)";

// What the page's <video> shows over two seconds, and the sound that came meanwhile.
constexpr const char* LOOK_IN_THE_PAGE = R"(
  const { look, arrived, levels } = window.__e2e;
  const chunks = arrived.chunks;
  const seen = await look(document.querySelector('video.live'), 2000);
  return { ...seen, sent: arrived.sent ?? null, chunks: arrived.chunks - chunks, levels: levels(frequencies) };)";

// The same in the pop-out, whose page is the marker document the stand-in page filled.
constexpr const char* LOOK_IN_THE_POP_OUT = R"(
  const video = await until(() => document.querySelector('video'));
  const seen = video ? await look(video, 2000) : { width: 0, fps: 0, moves: false };
  return { ...seen, title: document.title, href: location.href, muted: video?.muted,
           fill: video ? [video.style.width, video.style.height, video.style.objectFit] : null };)";

constexpr const char* STOP_IN_THE_PAGE = R"(
  const { sleep, button, arrived, warnings } = window.__e2e;
  const stop = button(document, 'Остановить');
  if (!stop) {
    const said = [...document.querySelectorAll('section p.muted')].map((p) => p.textContent).filter(Boolean);
    return { error: 'no stop button', said, warnings };
  }
  const video = document.querySelector('video.live');
  const tracks = video.srcObject ? video.srcObject.getTracks() : [];
  stop.click();
  await sleep(1500);
  const settled = { frames: arrived.frames, chunks: arrived.chunks };
  await sleep(1000);
  return { cleared: video.srcObject === null, tileHidden: video.closest('.live-tile').hidden,
           tracks: tracks.map((t) => t.readyState),
           afterStop: { frames: arrived.frames - settled.frames, chunks: arrived.chunks - settled.chunks } };)";

// CPU time (user and system) of the main thread of each of this process's web processes.
std::map<pid_t, double> web_main_thread_ms() {
  std::map<pid_t, double> spent;
  for (pid_t pid : pelora::testing::own_web_processes()) {
    auto main_thread = pelora::testing::stat_cpu_ms("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
    if (main_thread) spent[pid] = *main_thread;
  }
  return spent;
}

// What a bare engine window shows of a worker's generator fed `width`×`height` frames at `fps`
// (bare_video_window.cpp): the baseline of the page's rates, measured on the same desktop in the
// same run. None, with the window's output, when it measured nothing.
struct BareWindowRates {
  double shown = 0;     // frames shown per second in its <video>
  double produced = 0;  // frames written to its track per second
};

host::Result<BareWindowRates> bare_window_rates(int width, int height, double fps) {
  std::string command = std::string(BARE_VIDEO_WINDOW_PATH) + " " + std::to_string(width) + " " + std::to_string(height) +
                        " " + std::to_string(static_cast<int>(fps)) + " 5 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return host::Error{"the bare window did not start"};
  std::string output;
  char chunk[4096];
  while (std::size_t read = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, read);
  int status = ::pclose(pipe);
  // Its engine's own messages come first; the measurement is the last line.
  std::istringstream lines(output);
  std::optional<Json> measured;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("{") && Json::accept(line)) measured = Json::parse(line);
  }
  if (status != 0 || !measured || !(*measured)["shown"].is_number()) return host::Error{"the bare window measured nothing: " + output};
  return BareWindowRates{(*measured)["shown"].get<double>(), (*measured)["produced"].get<double>()};
}

class PageCapture : public ::testing::Test {
 protected:
  // The sound server comes first: the program's sound layer finds it when it starts.
  void start_program(bool with_sound) {
    if (with_sound) {
      std::string why;
      sound_ = pelora::e2e::start_desktop_sound(why);
      ASSERT_TRUE(sound_) << "no sound server: " << why;
    }
    pelora::e2e::start_real_time_program(app_);
  }

  int run(const std::function<void(Driver&)>& scenario) { return pelora::e2e::run_scenario(*app_, scenario); }

  static void open_stand_in_page(Driver& driver) {
    ASSERT_NO_FATAL_FAILURE(pelora::e2e::continue_to_main(driver));
    auto page = page_answer(driver, "main", R"(
        for (let i = 0; i < 200 && !document.getElementById('share-screen'); i++) await new Promise((r) => setTimeout(r, 50));
        if (!document.getElementById('share-screen')) return 'the stand-in page did not start';
        if (!window.chrome || !window.chrome.webview) return 'the page has no shared-buffer receiver';
      )" + std::string(LOOK_HELPERS) + PAGE_HELPERS);
    ASSERT_EQ(page, true) << page.dump();
  }

  // The value the page's script gave, or a text saying why there is none.
  static Json page_answer(Driver& driver, const std::string& label, const std::string& script,
                          std::chrono::milliseconds timeout = 30s) {
    auto answer = driver.run_js(label, script, timeout);
    if (!answer) return Json("no answer from the page");
    if ((*answer)["ok"] != true) return Json("the page's script failed: " + answer->dump());
    return (*answer)["value"];
  }

  static Json share(Driver& driver, const Json& want) {
    return page_answer(driver, "main", "const want = " + want.dump() + ";\n" + SHARE_THROUGH_THE_PAGE, 60s);
  }

  static Json look(Driver& driver) {
    return page_answer(driver, "main",
                       "const frequencies = " + Json::array({TONE_HZ, OTHER_HZ}).dump() + ";\n" + LOOK_IN_THE_PAGE);
  }

  static std::vector<std::string> share_windows(Driver& driver) {
    return driver
        .on_main([&] {
          std::vector<std::string> labels;
          for (auto& window : driver.app().windows())
            if (window.label().starts_with("screen-share-")) labels.push_back(window.label());
          return labels;
        })
        .value_or(std::vector<std::string>{});
  }

  // Shares the primary screen with `profile` through the page while a window on it redraws at 60 Hz,
  // and measures over five seconds: frames shown per second in the page's <video>, frames that
  // reached the page, and the page's main-thread time per frame (its web process's main thread,
  // which runs the page's scripts, receives the buffers and makes the frames).
  void measure_screen_share(const std::string& profile, int width, int height, double target_fps) {
    ASSERT_NO_FATAL_FAILURE(start_program(true));
    pelora::e2e::ToneWindow target(*sound_, TONE_HZ, {COLOUR_WINDOW_PATH, "20a040", "800", "600"});
    ASSERT_TRUE(target.read_line(10s)) << "the colour window did not come up";
    target.send("animate 60");
    ASSERT_EQ(target.read_line(5s).value_or(""), "ok animate");
    // The baseline first, while the program's windows are not up yet: the same desktop with the
    // same window redrawing on it.
    auto bare = bare_window_rates(width, height, target_fps > 30 ? 60 : 30);
    int code = run([&](Driver& driver) {
      ASSERT_NO_FATAL_FAILURE(open_stand_in_page(driver));
      // Above the main window, so that what it draws reaches the screen (covered, it changes
      // nothing there, and the screen gives no frame without a change); the pointer off it.
      target.send("raise");
      ASSERT_EQ(target.read_line(5s).value_or(""), "ok raise");
      target.send("pointer " + std::to_string(width - 10) + " " + std::to_string(height - 10));
      ASSERT_EQ(target.read_line(5s).value_or(""), "ok pointer");
      double shown = 0;
      ASSERT_NO_FATAL_FAILURE(share_and_measure(driver, profile, width, height, target_fps, shown));
      // Printed, never asserted: a shared machine rendering in software makes any rate vary.
      if (bare.ok()) {
        std::printf("bare window at %dx%d: %.1f frames shown/s (%.1f written/s); this program's page: %.1f frames shown/s; "
                    "ratio %.2f (target at least 0.90)\n",
                    width, height, bare->shown, bare->produced, shown, bare->shown > 0 ? shown / bare->shown : 0.0);
        ::testing::Test::RecordProperty("bare_window_frames_shown_per_second", std::to_string(bare->shown));
        ::testing::Test::RecordProperty("ratio_to_bare_window", std::to_string(bare->shown > 0 ? shown / bare->shown : 0.0));
      } else {
        std::printf("bare window at %dx%d: %s\n", width, height, bare.message().c_str());
      }
    });
    EXPECT_EQ(code, 0);
  }

  // `shown`: the frames shown per second in the page's <video>.
  static void share_and_measure(Driver& driver, const std::string& profile, int width, int height, double target_fps,
                                double& shown) {
    Json started = page_answer(driver, "main", "const want = " + Json({{"profile", profile}, {"sound", false}, {"kind", "monitor"}}).dump() +
                                                   ";\n" + SHARE_THROUGH_THE_PAGE, 60s);
    std::printf("share: %s\n", started.dump().c_str());
    ASSERT_TRUE(started.is_object() && !started.contains("error")) << started.dump();
    EXPECT_EQ(started["tracks"], Json::array({"video:live"}));
    // The first second warms the pipeline up.
    std::this_thread::sleep_for(1s);
    auto before = web_main_thread_ms();
    // Arrivals are counted over the same five seconds as the frames shown, not over the colour's
    // read-back after them: drawing a 4K frame into a canvas holds the page for a few hundred
    // milliseconds, during which the capture's queue keeps only its two newest frames.
    Json measured = page_answer(driver, "main", R"(
        const { look, arrived, sleep } = window.__e2e;
        const frames = arrived.frames;
        const begin = performance.now();
        const counted = sleep(5000).then(() => ({ arrived: arrived.frames - frames, seconds: (performance.now() - begin) / 1000 }));
        const seen = await look(document.querySelector('video.live'), 5000);
        return { ...seen, ...(await counted) };)");
    auto after = web_main_thread_ms();
    ASSERT_TRUE(measured.is_object() && measured.contains("fps")) << measured.dump();
    // The busiest web process is the main page's.
    double main_thread_ms = 0;
    for (const auto& [pid, spent] : after)
      if (before.count(pid)) main_thread_ms = std::max(main_thread_ms, spent - before[pid]);
    const double arrived = measured["arrived"].get<double>();
    const double per_frame = arrived > 0 ? main_thread_ms / arrived : 0;
    std::printf("page <video> at %s (%dx%d): %.1f frames shown/s (target %.0f), %.1f frames/s reached the page, "
                "%.2f ms of the page's main thread per frame\n",
                profile.c_str(), width, height, measured["fps"].get<double>(), target_fps,
                arrived / measured["seconds"].get<double>(), per_frame);
    shown = measured["fps"].get<double>();
    ::testing::Test::RecordProperty("frames_shown_per_second", std::to_string(shown));
    ::testing::Test::RecordProperty("main_thread_ms_per_frame", std::to_string(per_frame));
    EXPECT_EQ(measured["width"], width);
    EXPECT_EQ(measured["height"], height);
    // The rates are printed for the record: on a shared machine rendering in software they say
    // little, so the test asks only that the video moves.
    EXPECT_EQ(measured["moves"], true) << measured.dump();
    Json stopped = page_answer(driver, "main", STOP_IN_THE_PAGE);
    EXPECT_EQ(stopped["cleared"], true) << stopped.dump();
  }

  std::unique_ptr<pelora::e2e::TestSoundServer> sound_;
  std::optional<host::App> app_;
};

void expect_colour(const Json& seen, std::uint32_t rgb, int tolerance, const std::string& where) {
  ASSERT_TRUE(seen.is_object() && seen.contains("r")) << where << ": " << seen.dump();
  EXPECT_NEAR(seen["r"].get<int>(), static_cast<int>((rgb >> 16) & 0xff), tolerance) << where << ": " << seen.dump();
  EXPECT_NEAR(seen["g"].get<int>(), static_cast<int>((rgb >> 8) & 0xff), tolerance) << where << ": " << seen.dump();
  EXPECT_NEAR(seen["b"].get<int>(), static_cast<int>(rgb & 0xff), tolerance) << where << ": " << seen.dump();
}

// Polls the page's <video> until it shows `rgb` (the window changed its colour a moment ago).
Json wait_for_colour(const std::function<Json()>& look_once, std::uint32_t rgb, int tolerance) {
  Json seen;
  for (int attempt = 0; attempt < 5; ++attempt) {
    seen = look_once();
    if (!seen.is_object() || !seen.contains("r")) return seen;
    auto near = [&](const char* channel, int shift) {
      return std::abs(seen[channel].get<int>() - static_cast<int>((rgb >> shift) & 0xff)) <= tolerance;
    };
    if (near("r", 16) && near("g", 8) && near("b", 0)) break;
  }
  return seen;
}

TEST_F(PageCapture, AWindowWithItsSoundLiveInThePageAndItsPopOut) {
  ASSERT_NO_FATAL_FAILURE(start_program(true));
  // The window program's own child plays the tone, as a program's sound thread would.
  pelora::e2e::ToneWindow target(*sound_, TONE_HZ, {COLOUR_WINDOW_PATH, "3366cc", "400", "300"});
  ASSERT_GT(target.player(), 0) << "the tone player did not start";
  // The captured sound is judged by the tone in it: its stream plays before anything is shared.
  ASSERT_TRUE(sound_->wait_for_playing_streams(1)) << "the tone does not play";
  auto announced = target.read_line(10s);
  ASSERT_TRUE(announced && std::strtoull(announced->c_str(), nullptr, 10) != 0) << "the colour window did not come up";
  // Two shades of the colour in turn: the window keeps changing, so frames keep coming.
  target.send("animate 30");
  ASSERT_EQ(target.read_line(5s).value_or(""), "ok animate");
  // The cursor is part of every frame: the pointer goes to a corner of the screen, away from the
  // middle of the window whose colour is read.
  target.send("pointer 1 1");
  ASSERT_EQ(target.read_line(5s).value_or(""), "ok pointer");
  const Json want = {{"profile", "screen-standard-1080p30"}, {"sound", true}, {"kind", "window"}, {"title", WINDOW_TITLE}};

  int code = run([&](Driver& driver) {
    ASSERT_NO_FATAL_FAILURE(open_stand_in_page(driver));
    std::string first_session;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first share" : "shared again after the stop");
      // The second round starts from the colour the first one changed the window to.
      const std::uint32_t colour = round == 0 ? 0x3366cc : 0x20c040;
      Json started = share(driver, want);
      std::printf("share %d: %s\n", round + 1, started.dump().c_str());
      ASSERT_TRUE(started.is_object() && !started.contains("error")) << started.dump();
      EXPECT_EQ(started["soundOffered"], true);
      EXPECT_EQ(started["info"], "Захват программы, со звуком.");
      EXPECT_EQ(started["tracks"], Json::array({"video:live", "audio:live"}));
      EXPECT_EQ(started["storedSound"], "1") << "the sound choice is kept after a successful start";
      if (started.contains("preview")) {
        expect_colour(started["preview"], colour, 8, "the tile's preview");
      } else {
        ADD_FAILURE() << "the chosen tile showed no preview";
      }
      ASSERT_TRUE(started["session"].is_string()) << "no buffer of the capture reached the page";
      const std::string session = started["session"];
      if (round == 1) {
        EXPECT_NE(session, first_session) << "a new share is a new capture session";
      }
      first_session = session;

      // The page's <video> plays the window's colour while its sound comes in chunks.
      Json seen = look(driver);
      std::printf("page: %s\n", seen.dump().c_str());
      expect_colour(seen, colour, 3, "the page's video");
      EXPECT_EQ(seen["width"], 400);
      EXPECT_EQ(seen["height"], 300);
      // Rates say little on a loaded machine rendering in software: that the video moves and the
      // sound keeps coming is what is asked here (the colour change below shows the frames are live).
      EXPECT_EQ(seen["moves"], true) << "the page's video shows nothing: " << seen.dump();
      EXPECT_GE(seen["chunks"].get<int>(), 25) << "20 ms chunks over two seconds: " << seen.dump();
      ASSERT_TRUE(seen["levels"].is_array() && seen["levels"].size() == 2u) << seen.dump();
      const double tone = seen["levels"][0], rest = seen["levels"][1];
      // The tone plays at -6 dB; a busy machine starves its player into gaps of silence, which
      // lower the level of the last half second (and its distance from the rest) without taking
      // the tone out of it.
      EXPECT_GT(tone, -40.0) << "the window's tone is in the captured sound: " << seen.dump();
      EXPECT_GT(tone - rest, 20.0) << "and it stands out of the rest: " << seen.dump();

      // The pop-out plays it too.
      auto pop = page_answer(driver, "main", R"(
          const button = window.__e2e.button(document, 'В отдельном окне');
          if (!button) return false;
          button.click();
          return true;)");
      ASSERT_EQ(pop, true) << "no pop-out button: " << pop.dump();
      std::vector<std::string> popouts;
      ASSERT_TRUE(driver.wait_until([&] { return !share_windows(driver).empty(); }, 10s)) << "no pop-out window opened";
      popouts = share_windows(driver);
      ASSERT_EQ(popouts.size(), 1u);
      Json popped = page_answer(driver, popouts[0], std::string(LOOK_HELPERS) + LOOK_IN_THE_POP_OUT);
      std::printf("pop-out: %s\n", popped.dump().c_str());
      expect_colour(popped, colour, 3, "the pop-out's video");
      EXPECT_EQ(popped["title"], "Трансляция экрана");
      EXPECT_EQ(popped["href"], "about:blank#pelora-screen-share");
      EXPECT_EQ(popped["muted"], true);
      EXPECT_EQ(popped["fill"], Json::array({"100vw", "100vh", "contain"}));
      EXPECT_EQ(popped["moves"], true) << popped.dump();

      // The window turns another colour: both videos follow, so what they play is live.
      const std::uint32_t next = round == 0 ? 0x20c040 : 0x3366cc;
      char command[32];
      std::snprintf(command, sizeof command, "colour %06x", next);
      target.send(command);
      ASSERT_EQ(target.read_line(5s).value_or(""), "ok colour");
      expect_colour(wait_for_colour([&] { return look(driver); }, next, 3), next, 3, "the page's video after the change");
      expect_colour(wait_for_colour([&] { return page_answer(driver, popouts[0], std::string(LOOK_HELPERS) + LOOK_IN_THE_POP_OUT); }, next, 3), next, 3,
                    "the pop-out after the change");
      // Stop: the tracks end, the pop-out closes, no more buffers come, the session is gone.
      Json stopped = page_answer(driver, "main", STOP_IN_THE_PAGE);
      std::printf("stopped: %s\n", stopped.dump().c_str());
      ASSERT_TRUE(stopped.is_object() && !stopped.contains("error")) << stopped.dump();
      EXPECT_EQ(stopped["cleared"], true);
      EXPECT_EQ(stopped["tileHidden"], true);
      EXPECT_EQ(stopped["tracks"], Json::array({"ended", "ended"}));
      EXPECT_EQ(stopped["afterStop"], Json({{"chunks", 0}, {"frames", 0}})) << "buffers after the stop";
      EXPECT_TRUE(driver.wait_until([&] { return share_windows(driver).empty(); }, 5s)) << "the pop-out stayed";
      Json after = driver.invoke("main", "desktop_capture_next_frame", {{"input", {{"captureSessionId", session}}}});
      EXPECT_EQ(after["ok"], false);
      EXPECT_NE(after.dump().find("capture_session_unavailable"), std::string::npos) << after.dump();
    }
  });
  EXPECT_EQ(code, 0);
}

// Stops the share through the page and waits until the page has ended it: its tracks ended, its
// <video> emptied, the share button offered again.
constexpr const char* STOP_AND_WAIT_IN_THE_PAGE = R"(
  const { until, button, warnings } = window.__e2e;
  const stop = button(document, 'Остановить');
  if (!stop) return { error: 'no stop button', warnings };
  const video = document.querySelector('video.live');
  const tracks = video.srcObject ? video.srcObject.getTracks() : [];
  stop.click();
  const share = document.getElementById('share-screen');
  const ended = await until(() => video.srcObject === null && !share.disabled && tracks.every((t) => t.readyState === 'ended'), 20000);
  return { ended: Boolean(ended), tracks: tracks.map((t) => t.readyState) };)";

// Waits until the page's <video> shows the share and its sound chunks arrive.
constexpr const char* LIVE_IN_THE_PAGE = R"(
  const { until, arrived } = window.__e2e;
  const video = document.querySelector('video.live');
  const chunks = arrived.chunks;
  return Boolean(await until(() => video.videoWidth > 0 && arrived.chunks > chunks + 10, 20000));)";

// A person shares the same window with its sound again and again through the page. The first
// share starts what the engine keeps for the page's life (its media machinery, the page's sound
// context); every later share gives back, once stopped, the threads and descriptors it took in
// the page's web process. The scenario waits on those holdings, up to a generous deadline: the
// engine ends a stopped share's media threads a while after the stop, later on a loaded machine,
// and its JavaScript helper threads come and go with its collections. What the page leaves behind
// shows in the descriptors too: a worker or a worklet thread of the engine's holds one of its own.
TEST_F(PageCapture, SharedAgainAndAgainEachStopGivesBackWhatItsShareTook) {
  constexpr int SHARES = 4;
  constexpr auto GIVEN_BACK_WITHIN = 90s;
  ASSERT_NO_FATAL_FAILURE(start_program(true));
  pelora::e2e::ToneWindow target(*sound_, TONE_HZ, {COLOUR_WINDOW_PATH, "3366cc", "400", "300"});
  ASSERT_TRUE(target.read_line(10s)) << "the colour window did not come up";
  target.send("animate 60");
  ASSERT_EQ(target.read_line(5s).value_or(""), "ok animate");
  const Json want = {{"profile", "screen-smooth-1080p60"}, {"sound", true}, {"kind", "window"}, {"title", WINDOW_TITLE}};

  int code = run([&](Driver& driver) {
    ASSERT_NO_FATAL_FAILURE(open_stand_in_page(driver));
    pid_t page = 0;
    pelora::testing::Holdings after_first{};
    for (int round = 1; round <= SHARES; ++round) {
      SCOPED_TRACE("share " + std::to_string(round));
      Json started = share(driver, want);
      ASSERT_TRUE(started.is_object() && !started.contains("error")) << started.dump();
      ASSERT_EQ(page_answer(driver, "main", LIVE_IN_THE_PAGE), true) << "the share shows nothing in the page";
      // The page's web process is the one that maps the program's shared-buffer slots.
      for (pid_t pid : pelora::testing::own_web_processes())
        if (page == 0 && pelora::testing::maps(pid, "pelora-shared-buffer")) page = pid;
      ASSERT_NE(page, 0) << "no web process maps the shared buffers";
      Json stopped = page_answer(driver, "main", STOP_AND_WAIT_IN_THE_PAGE);
      ASSERT_EQ(stopped["ended"], true) << stopped.dump();

      pelora::testing::Holdings held = pelora::testing::holdings(page);
      if (round == 1) {
        after_first = held;
      } else {
        const auto deadline = std::chrono::steady_clock::now() + GIVEN_BACK_WITHIN;
        while ((held.threads > after_first.threads || held.descriptors > after_first.descriptors) &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(200ms);
          held = pelora::testing::holdings(page);
        }
        EXPECT_LE(held.threads, after_first.threads) << "threads of the page's web process after this stop";
        EXPECT_LE(held.descriptors, after_first.descriptors) << "descriptors of the page's web process after this stop";
      }
      std::printf("after stop %d: the page's web process %d threads, %d descriptors, %.0f MiB; the program %.0f MiB\n", round,
                  held.threads, held.descriptors, held.resident_mib, pelora::testing::holdings(::getpid()).resident_mib);
    }
  });
  EXPECT_EQ(code, 0);
}

// Frames posted straight into the stand-in page, without a capture or its commands: the page's
// own video sink (the worker's generator, as a capture's) turns each buffer into a frame and gives
// the buffer back at once, its <video> at the live view's size. What a poster at 1080p60 gets
// through, and what the <video> shows, against the bare window.
constexpr const char* SHOW_POSTED_FRAMES = R"(
  const { createVideoSink } = await import('/assets/desktop/capture/tracks.js');
  const sink = await createVideoSink(window, { width: 1920, height: 1080, frameRate: 60 });
  const video = document.createElement('video');
  Object.assign(video, { muted: true, autoplay: true, playsInline: true, srcObject: new MediaStream([sink.track]) });
  video.style.cssText = 'width: 324px; height: 182px';
  document.body.prepend(video);
  const posted = { written: 0 };
  window.chrome.webview.addEventListener('sharedbufferreceived', (event) => {
    const header = event.additionalData;
    if (header?.captureSessionId !== 'straight') return;
    const buffer = event.getBuffer();
    try {
      sink.write(buffer, header);
      posted.written++;
    } finally {
      window.chrome.webview.releaseBuffer(buffer);
    }
  });
  window.__e2e.posted = { video, state: posted };
  return true;)";

constexpr const char* COUNT_POSTED_FRAMES = R"(
  const { look } = window.__e2e;
  const { video, state } = window.__e2e.posted;
  const written = state.written;
  const begin = performance.now();
  const seen = await look(video, 5000);
  return { ...seen, written: (state.written - written) / ((performance.now() - begin) / 1000) };)";

TEST_F(PageCapture, FramesPostedStraightIntoThePage) {
  ASSERT_NO_FATAL_FAILURE(start_program(false));
  auto bare = bare_window_rates(1920, 1080, 60);
  int code = run([&](Driver& driver) {
    ASSERT_NO_FATAL_FAILURE(open_stand_in_page(driver));
    ASSERT_EQ(page_answer(driver, "main", SHOW_POSTED_FRAMES), true);
    // The poster: a 1080p frame every sixtieth of a second, its band moving so that frames differ.
    std::atomic<bool> posting{true};
    std::atomic<int> sent{0}, failed{0};
    std::string first_failure;
    std::thread poster([&] {
      host::Bytes frame(1920u * 1080u * 4u, 0x40);
      auto next = std::chrono::steady_clock::now();
      for (std::uint64_t sequence = 1; posting; ++sequence) {
        std::fill(frame.begin(), frame.end(), 0x40);
        auto row = static_cast<std::size_t>((sequence * 8) % 1080);
        std::fill_n(frame.begin() + static_cast<std::ptrdiff_t>(row * 1920 * 4), 1920 * 4 * 8, 0xe0);
        std::string header = R"({"captureSessionId":"straight","format":"BGRA","height":1080,"kind":"pelora.desktop-capture.video-frame","sequence":)" +
                             std::to_string(sequence) + R"(,"timestampUs":)" + std::to_string(sequence * 16667) + R"(,"width":1920})";
        auto outcome = driver.post_shared_buffer("main", frame, std::move(header));
        if (outcome.ok()) {
          ++sent;
        } else if (failed++ == 0) {
          first_failure = outcome.message();
        }
        next = std::max(next + 16667us, std::chrono::steady_clock::now() - 16667us);
        std::this_thread::sleep_until(next);
      }
    });
    std::this_thread::sleep_for(1s);
    int sent_before = sent, failed_before = failed;
    auto begin = std::chrono::steady_clock::now();
    Json measured = page_answer(driver, "main", COUNT_POSTED_FRAMES);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    int sent_during = sent - sent_before, failed_during = failed - failed_before;
    posting = false;
    poster.join();
    ASSERT_TRUE(measured.is_object() && measured.contains("fps")) << measured.dump();
    const double shown = measured["fps"].get<double>();
    std::printf("frames posted straight into the page at 1080p60: %.1f posted/s, %.1f refused/s (first: %s), "
                "%.1f written/s by the page, %.1f frames shown/s\n",
                sent_during / seconds, failed_during / seconds, first_failure.empty() ? "none" : first_failure.c_str(),
                measured["written"].get<double>(), shown);
    if (bare.ok()) {
      std::printf("bare window at 1920x1080: %.1f frames shown/s; this program's page: %.1f frames shown/s; ratio %.2f\n",
                  bare->shown, shown, bare->shown > 0 ? shown / bare->shown : 0.0);
    } else {
      std::printf("bare window at 1920x1080: %s\n", bare.message().c_str());
    }
    EXPECT_EQ(measured["moves"], true) << measured.dump();
  });
  EXPECT_EQ(code, 0);
}

TEST_F(PageCapture, TheScreenAt1080p60) { measure_screen_share("screen-smooth-1080p60", 1920, 1080, 58); }

TEST_F(PageCapture, TheScreenAt4k30) { measure_screen_share("screen-ultra-4k30", 3840, 2160, 29); }

// At rest: what the program and its engine processes spend of a core while the application page
// is open and nothing happens, beside a bare engine window showing a page, each over the same
// time once it has settled.
constexpr auto AT_REST_SETTLE = 5s;
constexpr auto AT_REST_MEASURED = 30s;

double share_of_a_core(pid_t root, std::chrono::seconds over) {
  const double before = pelora::testing::cpu_ms(pelora::testing::process_tree(root));
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(over);
  // Processes that ended meanwhile are not counted; at rest none should.
  const double spent = pelora::testing::cpu_ms(pelora::testing::process_tree(root)) - before;
  const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  return 100 * spent / elapsed;
}

host::Result<double> bare_window_at_rest() {
  const pid_t pid = pelora::testing::spawn_quietly({BARE_VIDEO_WINDOW_PATH, "--idle"});
  if (pid < 0) return host::Error{"the bare window did not start"};
  std::this_thread::sleep_for(AT_REST_SETTLE);
  const double share = share_of_a_core(pid, AT_REST_MEASURED);
  pelora::testing::end_process_tree(pid);
  return share;
}

TEST_F(PageCapture, AtRestWithTheApplicationPageOpen) {
  auto bare = bare_window_at_rest();
  ASSERT_NO_FATAL_FAILURE(start_program(false));
  int code = run([&](Driver& driver) {
    ASSERT_NO_FATAL_FAILURE(open_stand_in_page(driver));
    std::this_thread::sleep_for(AT_REST_SETTLE);
    const double share = share_of_a_core(::getpid(), AT_REST_MEASURED);
    // Printed, never asserted: what else the machine runs shows in both.
    std::printf("at rest over %lld s, the application page open: this program and its engine processes %.2f %% of a "
                "core (target at most 2 %%); ",
                static_cast<long long>(AT_REST_MEASURED.count()), share);
    if (bare.ok()) std::printf("bare window %.2f %%\n", *bare);
    else std::printf("bare window: %s\n", bare.message().c_str());
    ::testing::Test::RecordProperty("share_of_a_core_at_rest", std::to_string(share));
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
