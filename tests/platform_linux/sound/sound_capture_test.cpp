// The sound layer on a real sound server: tones played by other processes, recorded by process
// tree, by everything outside our own tree, and from the output device, told apart by frequency.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/linux_forms.hpp"
#include "quenlo/audio_ring.hpp"
#include "quenlo/audio_source.hpp"
#include "support/test_sound_server.hpp"

namespace {

using namespace std::chrono_literals;
using sound_server_test::TestSoundServer;
using Kind = TestSoundServer::Kind;
using sound_server_test::tone_level_db;

constexpr double TARGET_TONE = 440;
constexpr double OTHER_TONE = 3000;
// The players play at half of full scale: -6 dB, less where a busy machine starves them into
// gaps of silence (-22 dB was seen with every core busy). Separated streams leave the other tone
// at the measurement floor; anything above -50 dB would be a real leak.
constexpr double HEARD_DB = -35;
constexpr double ABSENT_DB = -50;

quenlo::LoopbackEnvironment environment_for(const std::string& address) {
  return quenlo::LoopbackEnvironment{platform::linux_forms::pulse_sound_capture(address),
                                     std::make_shared<host::SystemClock>()};
}

// A started source and the ring it writes into, read on the test's thread.
class Recorder {
 public:
  explicit Recorder(quenlo::AudioSource& source) : source_(source) {
    auto ring = quenlo::create_audio_ring(48000 * 2 * 4);
    consumer_.emplace(std::move(ring.consumer));
    auto started = source_.start(quenlo::AudioSink{std::move(ring.producer), 48000, 2, [this](const std::string& why) {
                                                     std::lock_guard lock(mutex_);
                                                     ends_.push_back(why);
                                                   }});
    start_error_ = started ? std::string() : started.error().display_text();
  }
  ~Recorder() { source_.stop(); }

  const std::string& start_error() const { return start_error_; }

  // Lets `settle` of sound pass unheard, then returns the next `duration` of it.
  std::vector<float> record(std::chrono::milliseconds settle, std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(settle);
    std::vector<float> drained(quenlo::ring_available(*consumer_));
    quenlo::ring_read(*consumer_, drained.data(), drained.size());
    const std::size_t wanted = static_cast<std::size_t>(duration.count()) * 48 * 2;
    std::vector<float> samples(wanted);
    std::size_t have = 0;
    const auto deadline = std::chrono::steady_clock::now() + duration + 5s;
    while (have < wanted && std::chrono::steady_clock::now() < deadline) {
      have += quenlo::ring_read(*consumer_, samples.data() + have, wanted - have);
      std::this_thread::sleep_for(5ms);
    }
    samples.resize(have);
    return samples;
  }

  std::size_t available() const { return quenlo::ring_available(*consumer_); }
  // Why the capture ended on its own, each time it said so.
  std::vector<std::string> ends() const {
    std::lock_guard lock(mutex_);
    return ends_;
  }

 private:
  quenlo::AudioSource& source_;
  mutable std::mutex mutex_;
  std::vector<std::string> ends_;
  std::optional<quenlo::AudioRingConsumer> consumer_;
  std::string start_error_;
};

class RealSoundServer : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    std::string why;
    server_ = TestSoundServer::start(GetParam(), why);
    ASSERT_TRUE(server_) << why;
  }

  // The target's tone in our own tree, the other one outside it; both playing.
  void play_both_tones() {
    target_pid_ = server_->play_tone(TARGET_TONE);
    ASSERT_GT(server_->play_detached_tone(OTHER_TONE), 0);
    ASSERT_TRUE(server_->wait_for_playing_streams(2));
  }

  std::unique_ptr<TestSoundServer> server_;
  pid_t target_pid_ = 0;
};

TEST_P(RealSoundServer, ProcessLoopbackSeparatesATreeFromEverythingElse) {
  play_both_tones();
  struct Case {
    const char* what;
    bool whole_system;  // everything but our own tree, else the target's tree
    double heard;
    double absent;
  };
  for (const Case& c : {Case{"the target's tree", false, TARGET_TONE, OTHER_TONE},
                        Case{"all but this program's tree", true, OTHER_TONE, TARGET_TONE}}) {
    SCOPED_TRACE(c.what);
    auto environment = environment_for(server_->address());
    auto source = c.whole_system
                      ? quenlo::system_capture_source(environment, true, std::nullopt)
                      : quenlo::process_capture_source(environment, static_cast<std::uint32_t>(target_pid_), 0);
    Recorder recorder(*source);
    ASSERT_EQ(recorder.start_error(), "");
    const auto sound = recorder.record(400ms, 500ms);
    ASSERT_EQ(sound.size(), 48000u);
    EXPECT_GT(tone_level_db(sound, c.heard), HEARD_DB);
    EXPECT_LT(tone_level_db(sound, c.absent), ABSENT_DB);
  }
}

TEST_P(RealSoundServer, DeviceLoopbackRecordsEverythingTheOutputPlays) {
  play_both_tones();
  for (const std::optional<std::string>& name :
       {std::optional<std::string>(), std::optional<std::string>(sound_server_test::SINK_DESCRIPTION)}) {
    SCOPED_TRACE(name.value_or("the default output"));
    auto source = quenlo::system_capture_source(environment_for(server_->address()), false, name);
    EXPECT_EQ(source->format(), (quenlo::AudioFormat{48000, 2}));
    Recorder recorder(*source);
    ASSERT_EQ(recorder.start_error(), "");
    const auto sound = recorder.record(300ms, 500ms);
    ASSERT_EQ(sound.size(), 48000u);
    EXPECT_GT(tone_level_db(sound, TARGET_TONE), HEARD_DB);
    EXPECT_GT(tone_level_db(sound, OTHER_TONE), HEARD_DB);
  }
  // The description counts byte for byte.
  auto source = quenlo::system_capture_source(environment_for(server_->address()), false, "pelora test sink");
  Recorder recorder(*source);
  EXPECT_EQ(recorder.start_error(), "device not found");
}

TEST_P(RealSoundServer, StreamsThatStartAndEndDuringTheRecordingAreFollowed) {
  // The target is a shell whose grandchild plays only once the recording runs, for a while: long
  // enough that a player slow to start on a busy machine is still seen playing.
  const pid_t shell = server_->play_tone_later(TARGET_TONE, 300ms, 3000ms);
  auto source = quenlo::process_capture_source(environment_for(server_->address()),
                                               static_cast<std::uint32_t>(shell), 0);
  Recorder recorder(*source);
  ASSERT_EQ(recorder.start_error(), "");
  ASSERT_TRUE(server_->wait_for_playing_streams(1));
  const auto playing = recorder.record(300ms, 300ms);
  EXPECT_GT(tone_level_db(playing, TARGET_TONE), HEARD_DB);

  // Once the stream has ended the recording goes on, in silence.
  ASSERT_TRUE(server_->wait_for_playing_streams(0));
  const auto after = recorder.record(100ms, 300ms);
  ASSERT_EQ(after.size(), 28800u);
  EXPECT_LT(tone_level_db(after, TARGET_TONE), ABSENT_DB);
}

TEST_P(RealSoundServer, ADeadServerEndsTheCaptureThreadAndSaysWhyOnce) {
  play_both_tones();
  auto source = quenlo::system_capture_source(environment_for(server_->address()), true, std::nullopt);
  Recorder recorder(*source);
  ASSERT_EQ(recorder.start_error(), "");
  ASSERT_TRUE(sound_server_test::wait_for([&] { return recorder.available() > 0; }, 5s));
  server_->kill_pulse_server();
  // The thread has nothing left to record and ends; nothing reaches the ring any more.
  std::this_thread::sleep_for(200ms);
  (void)recorder.record(0ms, 0ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder.available(), 0u);
  const auto before_stop = std::chrono::steady_clock::now();
  source->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before_stop, 500ms);
  const auto ends = recorder.ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends[0].find("the sound server"), std::string::npos) << ends[0];
}

TEST_P(RealSoundServer, AServerThatStopsAnsweringHangsNothing) {
  play_both_tones();
  EXPECT_TRUE(platform::linux_forms::pulse_server_usable(server_->address()));
  auto source = quenlo::process_capture_source(environment_for(server_->address()),
                                               static_cast<std::uint32_t>(target_pid_), 0);
  Recorder recorder(*source);
  ASSERT_EQ(recorder.start_error(), "");
  server_->freeze_pulse_server();
  // The capability probe gives up on it within its bound too.
  const auto probed = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::linux_forms::pulse_server_usable(server_->address()));
  EXPECT_LT(std::chrono::steady_clock::now() - probed, 3s);
  // The mixer keeps its own time: silence goes on arriving while the server is frozen.
  const auto frozen = recorder.record(200ms, 300ms);
  EXPECT_EQ(frozen.size(), 28800u);
  const auto before_stop = std::chrono::steady_clock::now();
  source->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before_stop, 500ms);
  EXPECT_TRUE(recorder.ends().empty()) << "a stop is no end of the capture's own: " << recorder.ends()[0];

  // A device loopback set up now gives up after its own bound instead of waiting for ever.
  auto device = quenlo::system_capture_source(environment_for(server_->address()), false, std::nullopt);
  EXPECT_EQ(device->format(), (quenlo::AudioFormat{48000, 2}));
  Recorder refused(*device);
  EXPECT_NE(refused.start_error().find("did not answer"), std::string::npos) << refused.start_error();
  server_->thaw_pulse_server();
}

INSTANTIATE_TEST_SUITE_P(Servers, RealSoundServer, ::testing::Values(Kind::PipeWire, Kind::PulseAudio),
                         [](const auto& server) { return server.param == Kind::PipeWire ? "PipeWire" : "PulseAudio"; });

}  // namespace

namespace {

TEST(SoundServerRefusals, ProcessesThatDoNotRunAndServersThatDoNotListenAreStartErrors) {
  char pattern[] = "/tmp/pelora-nosound-XXXXXX";
  const std::string nowhere = std::string("unix:") + ::mkdtemp(pattern) + "/native";
  struct Case {
    std::uint32_t pid;
    std::string address;
    std::string expected_start;
  };
  const Case cases[] = {
      {0, nowhere, "backend error: ActivateAudioInterfaceAsync: no process has the id 0 (0x00000005)"},
      {0x7FFFFFF0u, nowhere, "backend error: ActivateAudioInterfaceAsync: no process has the id 2147483632 (0x00000005)"},
      {static_cast<std::uint32_t>(::getpid()), nowhere,
       "backend error: ActivateAudioInterfaceAsync: connecting to the sound server: Connection refused (0x00000006)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    auto source = quenlo::process_capture_source(environment_for(c.address), c.pid, 0);
    Recorder recorder(*source);
    EXPECT_EQ(recorder.start_error(), c.expected_start);
  }
  EXPECT_FALSE(platform::linux_forms::pulse_server_usable(nowhere));
  auto device = quenlo::system_capture_source(environment_for(nowhere), false, std::nullopt);
  Recorder recorder(*device);
  EXPECT_EQ(recorder.start_error(),
            "backend error: CoCreateInstance(MMDeviceEnumerator): connecting to the sound server: Connection refused "
            "(0x00000006)");
}

}  // namespace
