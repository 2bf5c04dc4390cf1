// The sound pump and the capture's sound start and stop: chunk headers and payloads as the page
// reads them, a chunk posted before its answer, lost posts, the end of the sound, and the start's
// back-out of the video capture when the sound cannot start.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

#include <gtest/gtest.h>

#include <future>
#include <numeric>

#include "desktop_audio/capture_sound.hpp"
#include "desktop_audio/sound_pump.hpp"
#include "platform/sim/sim_sound_capture.hpp"
#include "support/sound_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pelora::desktop_audio;
using sound_test::RingSource;

AudioFrame frame_of(std::vector<float> samples, std::uint64_t sequence) {
  return AudioFrame{std::move(samples), sequence, AUDIO_FRAME_FRAMES, (sequence - 1) * 20000};
}

TEST(SoundChunk, HeaderHasItsEightMembersInByteOrder) {
  const auto header = audio_chunk_header("9f1c-ID", frame_of(std::vector<float>(1920), 3));
  EXPECT_EQ(header,
            R"({"captureSessionId":"9f1c-ID","channels":2,"format":"F32","frames":960,)"
            R"("kind":"pelora.desktop-capture.audio-frame","sampleRate":48000,"sequence":3,"timestampUs":40000})");
  // A page's id that is not UTF-8 cannot break the header.
  EXPECT_NE(audio_chunk_header("bad\xff", frame_of({}, 1)).find("\"captureSessionId\":\"bad\xEF\xBF\xBD\""),
            std::string::npos);
}

TEST(SoundChunk, PayloadIsLittleEndianFloatsWithNothingBetween) {
  std::vector<float> samples(1920, 0.0f);
  samples[0] = 1.0f;
  samples[1919] = -2.0f;
  const host::Bytes payload = audio_chunk_payload(frame_of(samples, 1));
  ASSERT_EQ(payload.size(), 7680u);
  EXPECT_EQ((host::Bytes{payload.begin(), payload.begin() + 4}), (host::Bytes{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ((host::Bytes{payload.end() - 4, payload.end()}), (host::Bytes{0x00, 0x00, 0x00, 0xC0}));
  const host::Bytes silent = audio_chunk_payload(frame_of(std::vector<float>(1920, 0.0f), 1));
  EXPECT_EQ(silent, host::Bytes(7680, 0));
}

class SoundPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_audio_capture(std::make_unique<RingSource>(producer), clock);
    ASSERT_TRUE(started.ok());
    audio = *started;
  }

  void push_frame(float first) {
    std::vector<float> samples(1920);
    std::iota(samples.begin(), samples.end(), first);
    quenlo::ring_push(*producer, samples.data(), samples.size(), 0);
  }

  SharedBufferDispatch recording_dispatch(bool fail = false) {
    return [this, fail](std::string header, host::Bytes payload, ChunkDelivered delivered) {
      headers.push_back(std::move(header));
      payloads.push_back(std::move(payload));
      if (fail) return delivered(host::make_error("shared_buffer_dispatch_timeout"));
      delivered({});
    };
  }
  // One pump, answered on whichever thread ends it; the test waits for that answer.
  host::Result<DesktopCaptureAudioChunkInfo> pump(std::shared_ptr<AudioCapture> capture, bool fail = false) {
    auto answered = std::make_shared<std::promise<host::Result<DesktopCaptureAudioChunkInfo>>>();
    auto answer = answered->get_future();
    pump_audio_chunk(runtime, std::move(capture), "session", recording_dispatch(fail),
                     [answered](host::Result<DesktopCaptureAudioChunkInfo> info) { answered->set_value(std::move(info)); });
    return answer.get();
  }

  std::shared_ptr<host::FakeClock> clock = std::make_shared<host::FakeClock>();
  host::Runtime runtime{clock};
  std::optional<quenlo::AudioRingProducer> producer;
  std::shared_ptr<AudioCapture> audio;
  std::vector<std::string> headers;
  std::vector<host::Bytes> payloads;
};

TEST_F(SoundPumpTest, AChunkIsPostedBeforeItsAnswerWithTheSameSequence) {
  push_frame(1.0f);
  auto info = pump(audio);
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(pelora::desktop_capture::to_json_text(*info),
            R"({"sequence":1,"frames":960,"channels":2,"sampleRate":48000,"timestampUs":0})");
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(host::Json::parse(headers[0])["sequence"], 1);
  float first = 0;
  std::memcpy(&first, payloads[0].data(), 4);
  EXPECT_EQ(first, 1.0f);
}

TEST_F(SoundPumpTest, AFailedPostLosesItsChunkAndTheNextAnswerSkipsItsSequence) {
  push_frame(1.0f);
  auto lost = pump(audio, true);
  EXPECT_EQ(lost.ok() ? std::string() : lost.message(), "shared_buffer_dispatch_timeout");
  push_frame(2000.0f);
  auto next = pump(audio);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->sequence, 2u);
  EXPECT_EQ(next->timestamp_us, 20000u);
}

TEST_F(SoundPumpTest, AfterTheSoundStopsNothingIsPostedAndTheCaptureIsLetGo) {
  stop_capture_sound(audio);
  stop_capture_sound(audio);  // a second stop does nothing
  std::weak_ptr<AudioCapture> watched = audio;
  auto ended = pump(std::move(audio));
  EXPECT_EQ(ended.ok() ? std::string() : ended.message(), "audio_capture_ended");
  EXPECT_TRUE(headers.empty());
  EXPECT_TRUE(watched.expired());
  stop_capture_sound(nullptr);  // a session without sound has nothing to stop
}

// The start's sound step, over the simulated sound layer.
class CaptureSoundStartTest : public ::testing::Test {
 protected:
  CaptureSoundSteps steps(bool supported, host::Result<AudioTarget> target) {
    return CaptureSoundSteps{[this, supported] {
                               ++probes;
                               return supported;
                             },
                             [this, target] {
                               ++targets;
                               return target;
                             },
                             [this] { ++video_stops; }};
  }

  std::shared_ptr<platform::sim::SimSoundCapture> sound = std::make_shared<platform::sim::SimSoundCapture>();
  quenlo::LoopbackEnvironment environment{sound, std::make_shared<host::SystemClock>()};
  int probes = 0;
  int targets = 0;
  int video_stops = 0;
};

TEST_F(CaptureSoundStartTest, NoSoundAskedForOrNoneOnThisSystemIsNoError) {
  auto none = start_capture_sound(false, steps(true, AudioTarget::system()), environment);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(probes, 0);
  auto unsupported = start_capture_sound(true, steps(false, AudioTarget::system()), environment);
  ASSERT_TRUE(unsupported.ok());
  EXPECT_EQ(*unsupported, nullptr);
  EXPECT_EQ(targets, 0);
  EXPECT_EQ(video_stops, 0);
  EXPECT_TRUE(sound->activations().empty());
}

TEST_F(CaptureSoundStartTest, SoundOfAScreenOrAWindowStartsItsSource) {
  sound->set_own_process_id(4242);
  for (const AudioTarget& target : {AudioTarget::system(), AudioTarget::process(77)}) {
    auto audio = start_capture_sound(true, steps(true, target), environment);
    ASSERT_TRUE(audio.ok()) << audio.message();
    ASSERT_NE(*audio, nullptr);
    stop_capture_sound(*audio);
  }
  const auto activations = sound->activations();
  ASSERT_EQ(activations.size(), 2u);
  EXPECT_EQ(activations[0].pid, 4242u);
  EXPECT_EQ(activations[0].mode, platform::LoopbackMode::ExcludeTargetProcessTree);
  EXPECT_EQ(activations[1].pid, 77u);
  EXPECT_EQ(activations[1].mode, platform::LoopbackMode::IncludeTargetProcessTree);
  EXPECT_EQ(video_stops, 0);
}

TEST_F(CaptureSoundStartTest, ASoundThatCannotStartTakesTheVideoDownAndIsTheAnswer) {
  platform::sim::SimActivationScript refused;
  refused.activation_failure = platform::SoundFailure{platform::SoundFailureKind::NotImplemented, 0x80004001u, ""};
  sound->script_activation(refused);
  struct Case {
    host::Result<AudioTarget> target;
    std::string answer;
  };
  const Case cases[] = {
      {host::make_error("audio_process_unavailable"), "audio_process_unavailable"},
      {AudioTarget::process(77), "audio_capture_start_failed:unsupported OS version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    video_stops = 0;
    auto audio = start_capture_sound(true, steps(true, c.target), environment);
    EXPECT_EQ(audio.ok() ? std::string() : audio.message(), c.answer);
    EXPECT_EQ(video_stops, 1);
  }
}

}  // namespace
