// A capture session with sound run by a page in the program's real main window: a window of
// another process whose child plays a 440 Hz tone into a private sound server (PipeWire, and
// PulseAudio, each with a null sink), the page starts a capture of that window with sound, pulls
// 20 ms chunks, checks each buffer's header against the command's reply, hears the tone in the
// samples and not a 3000 Hz one from outside the window's tree, and stops; a capture of the screen
// hears the other tone and not this program's own. The program runs on the
// system clock, since chunks are paced in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/app.hpp"
#include "host/clock.hpp"
#include "lib/run.hpp"
#include "support/desktop_driver.hpp"
#include "support/real_time_program.hpp"
#include "support/native_environment.hpp"
#include "support/sound_desktop.hpp"

namespace {

using host::Json;
using namespace std::chrono_literals;
using pelora::e2e::Driver;

constexpr double WINDOW_TONE_HZ = 440;
constexpr double OTHER_TONE_HZ = 3000;

using Kind = pelora::e2e::TestSoundServer::Kind;

class CaptureSound : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    std::string why;
    server_ = pelora::e2e::start_desktop_sound(why, GetParam());
    ASSERT_TRUE(server_) << "the sound server did not come up: " << why;
    pelora::e2e::start_real_time_program(app_);
  }

  int run(const std::function<void(Driver&)>& scenario) { return pelora::e2e::run_scenario(*app_, scenario); }

  static void continue_to_main(Driver& driver) { pelora::e2e::continue_to_main(driver); }

  // The page's receiver: each sound buffer's header, length and samples, by sequence, released
  // at once.
  static void listen_for_chunks(Driver& driver) {
    auto listening = driver.run_js("main", R"(
        window.__chunks = {};
        if (!window.chrome || !window.chrome.webview) return false;
        window.chrome.webview.addEventListener('sharedbufferreceived', (event) => {
          const data = event.additionalData;
          const header = typeof data === 'string' ? JSON.parse(data) : data;
          const buffer = event.getBuffer();
          if (header.kind === 'pelora.desktop-capture.audio-frame') {
            window.__chunks[header.sequence] = {header, length: buffer.byteLength,
              samples: Array.from(new Float32Array(buffer.slice(0)))};
          }
          window.chrome.webview.releaseBuffer(buffer);
        });
        return true;)");
    ASSERT_TRUE(listening && (*listening)["ok"] == true) << (listening ? listening->dump() : "no answer");
    ASSERT_EQ((*listening)["value"], true) << "the page has no shared-buffer receiver";
  }

  // Waits until the program knows the sound server (it is probed away from the page's calls, the
  // first time on the first ask), then starts a capture with sound of the source `pick` (a JS
  // expression over `source`) chooses; the session's id, empty on failure.
  static std::string start_with_sound(Driver& driver, const std::string& pick) {
    Json capabilities;
    for (int i = 0; i < 200; ++i) {
      capabilities = driver.invoke("main", "desktop_capture_capabilities");
      if (capabilities["ok"] == true && capabilities["value"]["systemAudioSupported"] == true) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(capabilities["value"]["systemAudioSupported"], true) << capabilities.dump();
    auto started = driver.run_js("main", R"(
        const ipc = window.__PELORA_IPC__;
        const listing = await ipc.post('desktop_capture_list_sources', {});
        const source = listing.sources.find((source) => )" + pick + R"();
        if (!source) return {missing: listing.sources.map((s) => s.title)};
        return await ipc.post('desktop_capture_start', {input: {pickerSessionId: listing.pickerSessionId,
          sourceId: source.id, includeSystemAudio: true, width: 640, height: 480, frameRate: 30}});)",
                                 40s);
    if (!started || (*started)["ok"] != true) {
      ADD_FAILURE() << (started ? started->dump() : "no answer");
      return "";
    }
    const Json& session = (*started)["value"];
    if (!session.contains("captureSessionId")) {
      ADD_FAILURE() << session.dump();
      return "";
    }
    EXPECT_EQ(session["audioAvailable"], true);
    return session["captureSessionId"];
  }

  // Three seconds of chunks, as a page that keeps up pulls them, each checked against its reply;
  // the samples of the last half second.
  static std::vector<float> pull_chunks(Driver& driver, const std::string& id) {
    auto pulled = driver.run_js("main", R"(
        const ipc = window.__PELORA_IPC__;
        const replies = [];
        const failures = [];
        const arrivals = [];
        while (replies.length < 150) {
          try {
            replies.push(await ipc.post('desktop_capture_next_audio', {input: {captureSessionId: )" +
                                            Json(id).dump() + R"(}}));
            arrivals.push(performance.now());
          } catch (e) {
            failures.push(String(e && e.message ? e.message : e));
            if (failures.length > 5) break;
          }
        }
        // The samples of the last half second only, to keep the answer small.
        return {replies, failures, arrivals, chunks: replies.map((reply, i) => {
          const chunk = window.__chunks[reply.sequence];
          if (!chunk) return null;
          return {header: chunk.header, length: chunk.length,
                  samples: i >= 125 ? chunk.samples.map((x) => Math.round(x * 1e5) / 1e5) : []};
        })};)",
                                60s);
    if (!pulled || (*pulled)["ok"] != true) {
      ADD_FAILURE() << (pulled ? pulled->dump().substr(0, 2000) : "no answer");
      return {};
    }
    const Json& value = (*pulled)["value"];
    EXPECT_TRUE(value["failures"].empty()) << value["failures"].dump();
    EXPECT_EQ(value["replies"].size(), 150u);

    std::vector<float> last_half_second;
    for (std::size_t i = 0; i < value["replies"].size(); ++i) {
      const Json& reply = value["replies"][i];
      const Json& chunk = value["chunks"][i];
      SCOPED_TRACE("chunk " + std::to_string(i));
      EXPECT_EQ(reply["sequence"], i + 1) << "every chunk of a page that keeps up, numbered from 1";
      EXPECT_EQ(reply["timestampUs"], i * 20000);
      EXPECT_EQ(reply["frames"], 960);
      EXPECT_EQ(reply["channels"], 2);
      EXPECT_EQ(reply["sampleRate"], 48000);
      if (!chunk.is_object()) {
        ADD_FAILURE() << "no buffer before the reply";
        continue;
      }
      EXPECT_EQ(chunk["header"], (Json{{"captureSessionId", id}, {"channels", 2}, {"format", "F32"}, {"frames", 960},
                                       {"kind", "pelora.desktop-capture.audio-frame"}, {"sampleRate", 48000},
                                       {"sequence", reply["sequence"]}, {"timestampUs", reply["timestampUs"]}}));
      EXPECT_EQ(chunk["length"], 7680);
      for (const Json& sample : chunk["samples"]) last_half_second.push_back(sample.get<float>());
    }
    // How far apart the replies reach the page, against the 20 ms schedule; shown, not judged (the
    // sound bench measures the schedule itself).
    std::vector<double> errors;
    const Json& arrivals = value["arrivals"];
    for (std::size_t i = 3; i < arrivals.size(); ++i) {
      errors.push_back(std::abs(arrivals[i].get<double>() - arrivals[i - 1].get<double>() - 20.0));
    }
    std::sort(errors.begin(), errors.end());
    if (!errors.empty()) {
      std::printf("chunk intervals in the page against 20 ms: p50 %.2f ms, p99 %.2f ms (%zu intervals)\n",
                  errors[errors.size() / 2], errors[errors.size() * 99 / 100], errors.size());
    }
    return last_half_second;
  }

  // The stop answers, and the session is gone for the page.
  static void stop(Driver& driver, const std::string& id) {
    Json stopped = driver.invoke("main", "desktop_capture_stop", {{"input", {{"captureSessionId", id}}}});
    EXPECT_EQ(stopped["ok"], true) << stopped.dump();
    Json after = driver.invoke("main", "desktop_capture_next_audio", {{"input", {{"captureSessionId", id}}}});
    EXPECT_EQ(after["ok"], false);
    EXPECT_NE(after.dump().find("capture_session_unavailable"), std::string::npos) << after.dump();
  }

  // The players play at half of full scale (-6 dB); a busy machine leaves gaps of silence (a
  // whole suite running beside it brought the last half second down to -26 dB), so the bar is
  // far lower, still well above a tone that is not captured, which stays at the measurement floor.
  static void expect_tones(const std::vector<float>& sound, double heard, double absent, const char* what) {
    const double level = sound_server_test::tone_level_db(sound, heard);
    std::printf("%s (%.0f Hz) in the page's last half second of chunks: %.1f dB\n", what, heard, level);
    EXPECT_GT(level, -40.0);
    EXPECT_LT(sound_server_test::tone_level_db(sound, absent), -50.0) << absent << " Hz is not to be heard";
  }

  std::unique_ptr<pelora::e2e::TestSoundServer> server_;
  std::optional<host::App> app_;
};

// The window's process tree only: its child's tone, not that of a player outside the tree.
TEST_P(CaptureSound, AWindowsToneReachesThePageChunkByChunk) {
  pelora::e2e::ToneWindow target(*server_, WINDOW_TONE_HZ, {COLOUR_WINDOW_PATH, "3366cc", "400", "300"});
  ASSERT_GT(target.player(), 0) << "the tone player did not start";
  ASSERT_TRUE(target.read_line(5s)) << "the window did not come up";
  ASSERT_GT(server_->play_detached_tone(OTHER_TONE_HZ), 0);
  ASSERT_TRUE(server_->wait_for_playing_streams(2)) << "the tones do not play";
  int code = run([&](Driver& driver) {
    continue_to_main(driver);
    listen_for_chunks(driver);
    const std::string id = start_with_sound(
        driver, "source.kind === 'window' && source.title === 'pelora capture test window'");
    if (!id.empty()) {
      expect_tones(pull_chunks(driver, id), WINDOW_TONE_HZ, OTHER_TONE_HZ, "the window's tone");
      stop(driver, id);
    }
    driver.exit(0);
  });
  EXPECT_EQ(code, 0);
}

// Everything but this program: a player outside our process tree, not our own child's.
TEST_P(CaptureSound, TheScreensSoundIsEverythingButThisProgram) {
  ASSERT_GT(server_->play_tone(WINDOW_TONE_HZ), 0);
  ASSERT_GT(server_->play_detached_tone(OTHER_TONE_HZ), 0);
  ASSERT_TRUE(server_->wait_for_playing_streams(2)) << "the tones do not play";
  int code = run([&](Driver& driver) {
    continue_to_main(driver);
    listen_for_chunks(driver);
    const std::string id = start_with_sound(driver, "source.kind === 'monitor'");
    if (!id.empty()) {
      expect_tones(pull_chunks(driver, id), OTHER_TONE_HZ, WINDOW_TONE_HZ, "the other program's tone");
      stop(driver, id);
    }
    driver.exit(0);
  });
  EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, CaptureSound, ::testing::Values(Kind::PipeWire, Kind::PulseAudio),
                         [](const ::testing::TestParamInfo<Kind>& server) {
                           return server.param == Kind::PipeWire ? "PipeWire" : "PulseAudio";
                         });

}  // namespace
