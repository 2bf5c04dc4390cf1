// A capture session run by a page in the program's real main window: the page lists the sources,
// starts a capture of a window of another process whose colour it knows, pulls frames, checks each
// buffer's header and pixels against the command's reply, releases the buffers, stops, and starts
// again. The program runs on the system clock here, since frames are paced in real time.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_capture/desktop_capture_state.hpp"
#include "host/app.hpp"
#include "host/clock.hpp"
#include "lib/run.hpp"
#include "support/colour_window_process.hpp"
#include "support/desktop_driver.hpp"
#include "support/real_time_program.hpp"
#include "support/native_environment.hpp"
#include "support/web_processes.hpp"

namespace {

using host::Json;
using namespace std::chrono_literals;
using pelora::e2e::Driver;

class CaptureSession : public ::testing::Test {
 public:
  void SetUp() override {
    pelora::e2e::start_real_time_program(app_);
  }

  int run(const std::function<void(Driver&)>& scenario) { return pelora::e2e::run_scenario(*app_, scenario); }

  static void continue_to_main(Driver& driver) { pelora::e2e::continue_to_main(driver); }

  // The page's receiver: it keeps what it needs of each buffer, by sequence, and releases it.
  static void listen_for_frames(Driver& driver) {
    auto listening = driver.run_js("main", R"(
        window.__frames = {};
        if (!window.chrome || !window.chrome.webview) return false;
        window.chrome.webview.addEventListener('sharedbufferreceived', (event) => {
          const data = event.additionalData;
          const header = typeof data === 'string' ? JSON.parse(data) : data;
          const buffer = event.getBuffer();
          const bytes = new Uint8Array(buffer);
          const middle = ((header.height >> 1) * header.width + (header.width >> 1)) * 4;
          // The colour window's stamp (its drawing time) where the test said it is on the frame.
          let drawnMsAgo = null;
          const stamp = window.__stamp;
          if (stamp && stamp.x + 8 < header.width && stamp.y + 8 < header.height) {
            const at = ((stamp.y + 8) * header.width + stamp.x + 8) * 4;
            const drawn = (bytes[at + 2] << 16) | (bytes[at + 1] << 8) | bytes[at];
            drawnMsAgo = ((Date.now() & 0xffffff) - drawn + 0x1000000) % 0x1000000;
          }
          window.__frames[header.sequence] = {header, length: bytes.length, drawnMsAgo,
            first: Array.from(bytes.subarray(0, 4)), middle: Array.from(bytes.subarray(middle, middle + 4))};
          window.chrome.webview.releaseBuffer(buffer);
        });
        return true;)");
    ASSERT_TRUE(listening && (*listening)["ok"] == true) << (listening ? listening->dump() : "no answer");
    ASSERT_EQ((*listening)["value"], true) << "the page has no shared-buffer receiver";
  }

  // The page lists the sources and starts a capture of the one `pick` chooses (a JS expression
  // over `source`); the answer of the start.
  static Json start_from_page(Driver& driver, const std::string& pick, int width, int height, int rate,
                              Json* keys = nullptr) {
    auto started = driver.run_js("main", R"(
        const ipc = window.__PELORA_IPC__;
        const began = performance.now();
        const listing = await ipc.post('desktop_capture_list_sources', {});
        const listed = performance.now();
        const source = listing.sources.find((source) => )" + pick + R"();
        if (!source) return {missing: listing.sources.map((s) => s.title)};
        const reply = await ipc.post('desktop_capture_start', {input: {pickerSessionId: listing.pickerSessionId,
          sourceId: source.id, includeSystemAudio: false, width: )" + std::to_string(width) + ", height: " +
                                                std::to_string(height) + ", frameRate: " + std::to_string(rate) + R"(}});
        // Object.keys as the page sees them, for the answers whose keys have an order.
        const keys = {listing: Object.keys(listing).join(), reply: Object.keys(reply).join(),
                      sources: [...new Set(listing.sources.map((s) => Object.keys(s).join()))]};
        return {reply, keys, listMs: listed - began, startMs: performance.now() - listed};)",
                                 20s);
    if (!started || (*started)["ok"] != true) return Json{{"error", started ? *started : Json("no answer")}};
    const Json& value = (*started)["value"];
    if (!value.contains("reply")) return value;
    if (keys != nullptr) *keys = value["keys"];
    std::printf("the page listed the sources in %.0f ms and started the capture in %.0f ms\n",
                value["listMs"].get<double>(), value["startMs"].get<double>());
    return value["reply"];
  }

  // Pulls `count` frames (or for `seconds`) from the page; replies, failures and the rate.
  static Json pull_frames(Driver& driver, const std::string& id, int count, double seconds) {
    auto pulled = driver.run_js("main", R"(
        const ipc = window.__PELORA_IPC__;
        const replies = [];
        const failures = [];
        const began = performance.now();
        while (replies.length < )" + std::to_string(count) + R"( && performance.now() - began < )" +
                                            std::to_string(seconds * 1000) + R"() {
          try {
            replies.push(await ipc.post('desktop_capture_next_frame', {input: {captureSessionId: )" +
                                            Json(id).dump() + R"(}}));
          } catch (e) {
            failures.push(String(e && e.message ? e.message : e));
            if (failures.length > 20) break;
          }
        }
        const elapsed = (performance.now() - began) / 1000;
        return {replies, failures, rate: replies.length / elapsed,
                keys: [...new Set(replies.map((reply) => Object.keys(reply).join()))],
                frames: replies.map((reply) => window.__frames[reply.sequence] || null)};)",
                                std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 20'000));
    if (!pulled || (*pulled)["ok"] != true) return Json{{"error", pulled ? *pulled : Json("no answer")}};
    return (*pulled)["value"];
  }

  static Json stop_from_page(Driver& driver, const std::string& id) {
    return driver.invoke("main", "desktop_capture_stop", {{"input", {{"captureSessionId", id}}}});
  }

  std::optional<host::App> app_;
};

TEST_F(CaptureSession, AWindowOfAnotherProcessReachesThePageFrameByFrame) {
  pelora::e2e::ColourWindowProcess target(COLOUR_WINDOW_PATH, "3366cc", 401, 301);
  ASSERT_NE(target.window(), 0u);
  int code = run([&](Driver& driver) {
    continue_to_main(driver);
    listen_for_frames(driver);
    // The pointer off the window: over it, the cursor is part of the window's frames. The window
    // stays under the main window: its own pixels come all the same.
    ASSERT_TRUE(target.command("pointer 1910 1070"));
    auto asked = driver.run_js("main", R"(
        const ipc = window.__PELORA_IPC__;
        const capabilities = await ipc.post('desktop_capture_capabilities', {});
        const listing = await ipc.post('desktop_capture_list_sources', {});
        const preview = await ipc.post('desktop_capture_preview',
          {input: {pickerSessionId: listing.pickerSessionId, sourceId: listing.sources[0].id}});
        return {capabilities: Object.keys(capabilities).join(), preview: Object.keys(preview).join()};)");
    ASSERT_TRUE(asked && (*asked)["ok"] == true) << (asked ? asked->dump() : "no answer");
    EXPECT_EQ((*asked)["value"]["capabilities"], "supported,nativeVideoSupported,systemAudioSupported");
    EXPECT_EQ((*asked)["value"]["preview"], "mimeType,dataBase64,width,height");
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first capture" : "started again after the stop");
      Json keys;
      Json started = start_from_page(driver, "source.kind === 'window' && source.title === 'pelora capture test window'",
                                     1920, 1080, 30, &keys);
      ASSERT_TRUE(started.contains("captureSessionId")) << started.dump();
      EXPECT_EQ(keys["listing"], "pickerSessionId,sources");
      EXPECT_EQ(keys["reply"], "captureSessionId,transport,audioAvailable");
      // Monitors have `primary`, windows an `applicationName` where it can be read.
      for (const Json& source_keys : keys["sources"]) {
        const std::string text = source_keys;
        EXPECT_TRUE(text == "id,kind,title,primary,audioSupported" ||
                    text == "id,kind,title,applicationName,audioSupported" || text == "id,kind,title,audioSupported")
            << text;
      }
      EXPECT_EQ(started["transport"], "shared-buffer");
      const std::string id = started["captureSessionId"];
      // Before the window changes, the capture holds only the frame taken at its start: each
      // session numbers its frames from 1.
      Json first = pull_frames(driver, id, 1, 5);
      ASSERT_TRUE(first.contains("replies") && first["replies"].size() == 1u) << first.dump();
      EXPECT_EQ(first["replies"][0]["sequence"], 1) << first.dump();
      // The window draws two shades of its colour in turn, so frames keep coming.
      ASSERT_TRUE(target.command("animate 30"));
      Json pulled = pull_frames(driver, id, 20, 20);
      ASSERT_TRUE(pulled.contains("replies")) << pulled.dump();
      ASSERT_GE(pulled["replies"].size(), 20u) << pulled.dump();
      EXPECT_EQ(pulled["keys"], Json::array({"sequence,width,height,timestampUs"}));
      std::uint64_t last_sequence = 0;
      for (std::size_t i = 0; i < pulled["replies"].size(); ++i) {
        const Json& reply = pulled["replies"][i];
        const Json& frame = pulled["frames"][i];
        ASSERT_TRUE(frame.is_object()) << "no buffer before the reply of sequence " << reply["sequence"];
        const Json& header = frame["header"];
        EXPECT_EQ(header["captureSessionId"], id);
        EXPECT_EQ(header["kind"], "pelora.desktop-capture.video-frame");
        EXPECT_EQ(header["format"], "BGRA");
        for (const char* key : {"sequence", "width", "height", "timestampUs"}) EXPECT_EQ(header[key], reply[key]) << key;
        // An odd-sized window is delivered even-sized, without scaling beyond that.
        EXPECT_EQ(reply["width"], 400);
        EXPECT_EQ(reply["height"], 300);
        EXPECT_EQ(frame["length"], 400 * 300 * 4);
        const std::uint64_t sequence = reply["sequence"];
        EXPECT_GT(sequence, last_sequence);
        last_sequence = sequence;
        // Blue, green, red, opaque: 0x3366cc or its other shade 0x3366cd; the resampling of an
        // even area of one colour keeps it within one step.
        const Json& middle = frame["middle"];
        EXPECT_NEAR(middle[0].get<int>(), 0xcc, 2);
        EXPECT_NEAR(middle[1].get<int>(), 0x66, 1);
        EXPECT_NEAR(middle[2].get<int>(), 0x33, 1);
        EXPECT_EQ(middle[3], 0xff);
      }
      ASSERT_TRUE(target.command("animate 0"));
      Json stopped = stop_from_page(driver, id);
      EXPECT_EQ(stopped["ok"], true) << stopped.dump();
      EXPECT_EQ(stopped["value"], nullptr);
      Json after = driver.invoke("main", "desktop_capture_next_frame", {{"input", {{"captureSessionId", id}}}});
      EXPECT_EQ(after["ok"], false);
      EXPECT_NE(after.dump().find("capture_session_unavailable"), std::string::npos) << after.dump();
    }
    driver.exit(0);
  });
  EXPECT_EQ(code, 0);
}

// The page's web process dies in the middle of a capture (killed, as the system does to a
// process out of memory): the window loads the page again, and the new page, which knows nothing
// of the old session, shares again at once.
TEST_F(CaptureSession, APageWhoseWebProcessDiedSharesAgainOnceItIsBack) {
  pelora::e2e::ColourWindowProcess target(COLOUR_WINDOW_PATH, "3366cc", 401, 301);
  ASSERT_NE(target.window(), 0u);
  const std::string pick = "source.kind === 'window' && source.title === 'pelora capture test window'";
  int code = run([&](Driver& driver) {
    continue_to_main(driver);
    listen_for_frames(driver);
    ASSERT_TRUE(target.command("pointer 1910 1070"));
    ASSERT_TRUE(target.command("animate 30"));
    // The label of the one screen-share window, when there is exactly one.
    auto share_window = [&] {
      return driver.on_main([&] {
        std::vector<std::string> labels;
        for (auto& window : driver.app().windows())
          if (window.label().starts_with("screen-share-")) labels.push_back(window.label());
        return labels.size() == 1 ? labels[0] : std::string();
      }).value_or(std::string());
    };
    auto session_stored = [&] {
      return driver.on_main([&] {
        return driver.app().state<pelora::desktop_capture::DesktopCaptureState>()->lock()->active.has_value();
      }).value_or(true);
    };

    Json started = start_from_page(driver, pick, 1920, 1080, 30);
    ASSERT_TRUE(started.contains("captureSessionId")) << started.dump();
    Json before = pull_frames(driver, started["captureSessionId"], 5, 10);
    ASSERT_TRUE(before.contains("replies") && before["replies"].size() >= 5u) << before.dump();
    // The page's pop-out, as its share opens one.
    auto opened = driver.run_js("main", "window.__beforeTheEnd = true;"
                                        "return window.open('about:blank#pelora-screen-share', '_blank', "
                                        "'popup,width=960,height=540') !== null;");
    ASSERT_TRUE(opened && (*opened)["value"] == true) << (opened ? opened->dump() : "no answer");
    const std::string pop_out = share_window();
    ASSERT_FALSE(pop_out.empty());

    int killed = 0;
    for (pid_t pid : pelora::testing::own_web_processes()) killed += ::kill(pid, SIGKILL) == 0;
    ASSERT_GT(killed, 0) << "no web process to end";
    // Back: a new document with the framework's scripts and the shared-buffer receiver.
    bool back = false;
    for (int attempt = 0; attempt < 100 && !back; ++attempt) {
      auto seen = driver.run_js("main",
                                "return document.readyState === 'complete' && window.__beforeTheEnd === undefined"
                                " && typeof window.__PELORA_IPC__.post === 'function' && !!window.chrome?.webview;",
                                2s);
      back = seen && (*seen)["ok"] == true && (*seen)["value"] == true;
      if (!back) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(back) << "the main page did not come back";
    EXPECT_FALSE(session_stored()) << "the old page's capture still runs";
    EXPECT_FALSE(driver.on_main([&] { return driver.app().get_window(pop_out).has_value(); }).value_or(true))
        << "the old page's pop-out is still open";

    listen_for_frames(driver);
    Json again = start_from_page(driver, pick, 1920, 1080, 30);
    ASSERT_TRUE(again.contains("captureSessionId")) << again.dump();
    const std::string id = again["captureSessionId"];
    Json pulled = pull_frames(driver, id, 10, 20);
    ASSERT_TRUE(pulled.contains("replies") && pulled["replies"].size() >= 10u) << pulled.dump();
    for (std::size_t i = 0; i < pulled["replies"].size(); ++i) {
      const Json& frame = pulled["frames"][i];
      ASSERT_TRUE(frame.is_object()) << "no buffer before the reply of sequence " << pulled["replies"][i]["sequence"];
      EXPECT_EQ(frame["header"]["captureSessionId"], id);
      EXPECT_NEAR(frame["middle"][0].get<int>(), 0xcc, 2);
      EXPECT_NEAR(frame["middle"][1].get<int>(), 0x66, 1);
      EXPECT_NEAR(frame["middle"][2].get<int>(), 0x33, 1);
    }
    ASSERT_TRUE(target.command("animate 0"));
    EXPECT_EQ(stop_from_page(driver, id)["ok"], true);
    driver.exit(0);
  });
  EXPECT_EQ(code, 0);
}

// Resident memory of this program's web processes (children named by WebKit), in KiB.
std::uint64_t web_process_rss_kib() {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    std::string name;
    long parent = -1;
    std::uint64_t rss = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) parent = std::stol(line.substr(5));
      if (line.rfind("VmRSS:", 0) == 0) rss = std::stoull(line.substr(6));
    }
    if (parent == ::getpid() && name.rfind("WebKitWebProces", 0) == 0) total += rss;
  }
  return total;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// The whole screen while a window on it redraws at 60 Hz, 600 frames pulled by the page: the
// rate, how long after its drawing each frame reached the page (which bounds the latency from
// capture to page from above), and the web process's memory over the run.
void screen_scenario(CaptureSession& test, int width, int height, int frame_rate, double rate_floor) {
  pelora::e2e::ColourWindowProcess target(COLOUR_WINDOW_PATH, "20a040", 800, 600);
  ASSERT_NE(target.window(), 0u);
  int code = test.run([&](Driver& driver) {
    CaptureSession::continue_to_main(driver);
    CaptureSession::listen_for_frames(driver);
    // Above the main window, so that what it draws reaches the screen: a covered window changes
    // nothing there, and the screen gives no frame without a change.
    ASSERT_TRUE(target.command("raise"));
    ASSERT_TRUE(target.command("pointer " + std::to_string(width - 10) + " " + std::to_string(height - 10)));
    ASSERT_TRUE(target.command("stamp on"));
    int x = -1;
    int y = -1;
    ASSERT_EQ(std::sscanf(target.ask("where").c_str(), "ok where %d %d", &x, &y), 2);
    auto placed = driver.run_js("main", "window.__stamp = {x: " + std::to_string(x) + ", y: " + std::to_string(y) +
                                            "}; return true;");
    ASSERT_TRUE(placed && (*placed)["ok"] == true);
    Json started = CaptureSession::start_from_page(driver, "source.kind === 'monitor'", width, height, frame_rate);
    ASSERT_TRUE(started.contains("captureSessionId")) << started.dump();
    const std::string id = started["captureSessionId"];
    ASSERT_TRUE(target.command("animate 60"));
    (void)CaptureSession::pull_frames(driver, id, 30, 3);  // the first frames, while the pipeline warms up
    const std::uint64_t rss_before = web_process_rss_kib();
    Json pulled = CaptureSession::pull_frames(driver, id, 600, 600 / rate_floor + 10);
    const std::uint64_t rss_after = web_process_rss_kib();
    ASSERT_TRUE(pulled.contains("rate")) << pulled.dump();
    const double rate = pulled["rate"];
    std::vector<double> latencies;
    for (const Json& frame : pulled["frames"]) {
      ASSERT_TRUE(frame.is_object());
      EXPECT_EQ(frame["length"], width * height * 4);
      if (frame["drawnMsAgo"].is_number()) latencies.push_back(frame["drawnMsAgo"].get<double>());
    }
    const double p50 = percentile(latencies, 0.5);
    const double p99 = percentile(latencies, 0.99);
    const double growth_mib = (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / 1024;
    std::printf("next_frame at %dx%d, %d fps target: %.1f frames/s over %zu frames (%zu failures); drawing to "
                "page p50 %.0f ms, p99 %.0f ms; web process %.0f MiB, %+.1f MiB over the frames\n",
                width, height, frame_rate, rate, pulled["replies"].size(), pulled["failures"].size(), p50, p99,
                static_cast<double>(rss_after) / 1024, growth_mib);
    ::testing::Test::RecordProperty("frames_per_second", std::to_string(rate));
    ::testing::Test::RecordProperty("latency_p99_ms", std::to_string(p99));
    ::testing::Test::RecordProperty("web_process_growth_mib", std::to_string(growth_mib));
    EXPECT_EQ(pulled["replies"].size(), 600u);
    EXPECT_TRUE(pulled["failures"].empty()) << pulled["failures"].dump();
    // The figures are the measure (the aim: the target rate less 2 %, p99 under 50 ms, memory
    // flat); the floors hold on a loaded two-core machine and still catch a stream that stalls,
    // frames held back for long, or a buffer kept per frame.
    EXPECT_GE(rate, rate_floor);
    EXPECT_EQ(latencies.size(), pulled["frames"].size()) << "every frame carries the window's stamp";
    EXPECT_LT(p99, 500.0);
    EXPECT_LT(growth_mib, 128.0);
    Json stopped = CaptureSession::stop_from_page(driver, id);
    EXPECT_EQ(stopped["ok"], true) << stopped.dump();
    driver.exit(0);
  });
  EXPECT_EQ(code, 0);
}

// What this process holds in memory, in KiB: resident in all, and of that the anonymous and the
// shared memory.
struct Resident {
  double total = 0;
  double anonymous = 0;
  double shared = 0;
};

Resident resident_kib() {
  Resident resident;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    auto value = [&] { return std::stod(line.substr(line.find(':') + 1)); };
    if (line.rfind("VmRSS:", 0) == 0) resident.total = value();
    if (line.rfind("RssAnon:", 0) == 0) resident.anonymous = value();
    if (line.rfind("RssShmem:", 0) == 0) resident.shared = value();
  }
  return resident;
}

// This process's CPU time in ms and its page faults so far.
std::pair<double, double> cpu_ms_and_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000; };
  return {ms(usage.ru_utime) + ms(usage.ru_stime), static_cast<double>(usage.ru_minflt + usage.ru_majflt)};
}

// A person shares the screen again and again with the program running all along: what the program
// holds after each stop comes back to where the first share left it, however many shares there
// were. Each share's frames are also what the program spends on them, printed for the record.
TEST_F(CaptureSession, RepeatedSharesOfTheScreenGiveTheirMemoryBack) {
  constexpr int kShares = 10;
  pelora::e2e::ColourWindowProcess target(COLOUR_WINDOW_PATH, "20a040", 800, 600);
  ASSERT_NE(target.window(), 0u);
  int code = run([&](Driver& driver) {
    continue_to_main(driver);
    listen_for_frames(driver);
    ASSERT_TRUE(target.command("raise"));
    ASSERT_TRUE(target.command("pointer 1910 1070"));
    ASSERT_TRUE(target.command("animate 60"));
    const Resident before = resident_kib();
    std::printf("before the first share: %.1f MiB resident (%.1f anonymous, %.1f shared)\n", before.total / 1024,
                before.anonymous / 1024, before.shared / 1024);
    std::vector<Resident> after_stops;
    double frames = 0, cpu_ms = 0, faults = 0;
    for (int share = 1; share <= kShares; ++share) {
      Json started = start_from_page(driver, "source.kind === 'monitor'", 1920, 1080, 60);
      ASSERT_TRUE(started.contains("captureSessionId")) << started.dump();
      const std::string id = started["captureSessionId"];
      const auto [cpu_before, faults_before] = cpu_ms_and_faults();
      Json pulled = pull_frames(driver, id, 120, 20);
      const auto [cpu_after, faults_after] = cpu_ms_and_faults();
      ASSERT_TRUE(pulled.contains("replies") && pulled["replies"].size() >= 30u) << pulled.dump();
      // The first share's frames include what the pipeline sets up once.
      if (share > 1) {
        frames += static_cast<double>(pulled["replies"].size());
        cpu_ms += cpu_after - cpu_before;
        faults += faults_after - faults_before;
      }
      Json stopped = stop_from_page(driver, id);
      ASSERT_EQ(stopped["ok"], true) << stopped.dump();
      after_stops.push_back(resident_kib());
      const Resident& now = after_stops.back();
      std::printf("after share %d (%zu frames at %.1f/s): %.1f MiB resident (%.1f anonymous, %.1f shared)\n", share,
                  pulled["replies"].size(), pulled["rate"].get<double>(), now.total / 1024, now.anonymous / 1024,
                  now.shared / 1024);
    }
    std::printf("this process per 1920x1080 frame delivered: %.2f ms of CPU, %.0f page faults\n", cpu_ms / frames,
                faults / frames);
    ::testing::Test::RecordProperty("cpu_ms_per_frame", std::to_string(cpu_ms / frames));
    ::testing::Test::RecordProperty("page_faults_per_frame", std::to_string(faults / frames));
    const double growth_mib = (after_stops.back().total - after_stops.front().total) / 1024;
    ::testing::Test::RecordProperty("resident_growth_mib", std::to_string(growth_mib));
    // A share that kept its frames would leave a few of them behind each time (8 MiB apiece).
    EXPECT_LT(growth_mib, 16.0) << "from the first stop to the last";
    driver.exit(0);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(CaptureSession, TheScreenAt1080p60) { screen_scenario(*this, 1920, 1080, 60, 20); }

// Runs on a 3840x2160 screen of its own.
TEST_F(CaptureSession, TheScreenAt4K30) { screen_scenario(*this, 3840, 2160, 30, 10); }

}  // namespace
