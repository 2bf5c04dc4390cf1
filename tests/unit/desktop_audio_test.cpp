// The desktop audio capture on a fake clock: the 20 ms schedule with its 40 ms head start, silence
// filling gaps, partial frames left in the ring, stop while a call waits, the start errors, and
// the whole path from the simulated sound layer to frames.
// g++ 12 reports the frames that futures hand back as freed from the stack (a false positive of
// its inliner); the sanitizer builds check the real thing.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <set>

#include "desktop_audio/desktop_audio.hpp"
#include "platform/sim/sim_sound_capture.hpp"
#include "support/sound_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pelora::desktop_audio;
using quenlo::AUDIO_FRAME_SAMPLES;
using sound_test::eventually;

std::vector<float> counting(std::size_t count, float first) {
  std::vector<float> samples(count);
  std::iota(samples.begin(), samples.end(), first);
  return samples;
}

struct Timed {
  host::Result<AudioFrame> frame;
  host::SteadyTime returned_at;
};

// A call on another thread; it lets go of its hold on the capture as soon as it has returned.
std::future<Timed> call_holding(std::shared_ptr<AudioCapture> capture, std::shared_ptr<host::Clock> clock) {
  return std::async(std::launch::async, [capture = std::move(capture), clock = std::move(clock)]() mutable {
    auto frame = next_audio_frame(*capture);
    capture.reset();
    return Timed{std::move(frame), clock->steady_now()};
  });
}

// A source that hands the test its ring's writing end instead of running a capture thread.
struct FakeSourceState {
  quenlo::AudioFormat format{48000, 2};
  bool fail_start = false;
  int starts = 0;
  int stops = 0;
  bool destroyed = false;
  std::optional<quenlo::AudioRingProducer> producer;
};

class FakeSource final : public quenlo::AudioSource {
 public:
  explicit FakeSource(std::shared_ptr<FakeSourceState> state) : state_(std::move(state)) {}
  ~FakeSource() override { state_->destroyed = true; }
  quenlo::AudioFormat format() const override { return state_->format; }
  quenlo::AudioResult<void> start(quenlo::AudioSink sink) override {
    ++state_->starts;
    if (state_->fail_start) return quenlo::AudioCaptureError::unsupported_os_version();
    state_->producer.emplace(std::move(sink.producer));
    return {};
  }
  void stop() override { ++state_->stops; }

 private:
  std::shared_ptr<FakeSourceState> state_;
};

class DesktopAudioTest : public ::testing::Test {
 protected:
  std::shared_ptr<host::FakeClock> clock = std::make_shared<host::FakeClock>();
  std::shared_ptr<FakeSourceState> source = std::make_shared<FakeSourceState>();

  std::shared_ptr<AudioCapture> start() {
    auto capture = start_audio_capture(std::make_unique<FakeSource>(source), clock);
    EXPECT_TRUE(capture.ok());
    return capture.ok() ? *capture : nullptr;
  }
  void push(const std::vector<float>& samples) {
    quenlo::ring_push(*source->producer, samples.data(), samples.size(), quenlo::monotonic_ns());
  }
  std::future<Timed> call(const std::shared_ptr<AudioCapture>& capture) { return call_holding(capture, clock); }
  // Moves the fake clock on in 1 ms steps until the call returns.
  Timed finish(std::future<Timed>& pending) {
    for (int step = 0; step < 10'000 && pending.wait_for(3ms) != std::future_status::ready; ++step) {
      clock->advance(1ms);
    }
    return pending.get();
  }
  static bool silent(const AudioFrame& frame) {
    return frame.samples == std::vector<float>(AUDIO_FRAME_SAMPLES, 0.0f);
  }
};

TEST_F(DesktopAudioTest, TheFirstFrameOfAnEmptyRingIsSilenceFortyMillisecondsAfterTheStart) {
  auto capture = start();
  const host::SteadyTime started = clock->steady_now();
  auto pending = call(capture);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(39ms);
  EXPECT_EQ(pending.wait_for(30ms), std::future_status::timeout);
  auto result = finish(pending);
  ASSERT_TRUE(result.frame.ok());
  EXPECT_GE(result.returned_at - started, 40ms);
  EXPECT_LT(result.returned_at - started, 60ms);  // within the frame's own 20 ms
  EXPECT_EQ(result.frame->sequence, 1u);
  EXPECT_EQ(result.frame->timestamp_us, 0u);
  EXPECT_EQ(result.frame->frames, 960u);
  EXPECT_TRUE(silent(*result.frame));
}

TEST_F(DesktopAudioTest, AWholeFrameInTheRingGoesOutAtOnceAndTheRestWaits) {
  auto capture = start();
  push(counting(3839, 0.0f));
  auto first = next_audio_frame(*capture);  // no clock movement needed
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->samples, counting(1920, 0.0f));
  EXPECT_EQ(first->sequence, 1u);

  // 1919 left: not a frame. At its due time the next one is silent and they stay.
  auto pending = call(capture);
  auto second = finish(pending);
  ASSERT_TRUE(second.frame.ok());
  EXPECT_TRUE(silent(*second.frame));
  EXPECT_EQ(second.frame->sequence, 2u);
  EXPECT_EQ(second.frame->timestamp_us, 20000u);

  push(counting(1, 3839.0f));
  auto third = next_audio_frame(*capture);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->samples, counting(1920, 1920.0f));
  EXPECT_EQ(third->sequence, 3u);
  EXPECT_EQ(third->timestamp_us, 40000u);
}

TEST_F(DesktopAudioTest, ACallerBehindTheScheduleGetsSilenceAtOnceUntilItCatchesUp) {
  auto capture = start();
  clock->advance(200ms);  // frames 0 to 8 are due by now
  for (std::uint64_t n = 0; n < 9; ++n) {
    auto frame = next_audio_frame(*capture);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->sequence, n + 1);
    EXPECT_EQ(frame->timestamp_us, n * 20000);
    EXPECT_TRUE(silent(*frame));
  }
  auto pending = call(capture);
  EXPECT_EQ(pending.wait_for(30ms), std::future_status::timeout);
  auto tenth = finish(pending);
  EXPECT_EQ(tenth.frame->sequence, 10u);
}

TEST_F(DesktopAudioTest, StopEndsAWaitingCallWithoutWaitingForIt) {
  auto capture = start();
  auto pending = call(capture);
  ASSERT_TRUE(clock->wait_for_sleepers(1));

  auto stopping = std::async(std::launch::async, [&] { stop_desktop_audio(*capture); });
  ASSERT_EQ(stopping.wait_for(2s), std::future_status::ready);  // the reader's lock was never needed
  EXPECT_EQ(source->stops, 1);

  clock->advance(2ms);  // the waiting call's next look
  auto ended = pending.get();
  ASSERT_FALSE(ended.frame.ok());
  EXPECT_EQ(ended.frame.message(), "audio_capture_ended");
  EXPECT_EQ(next_audio_frame(*capture).message(), "audio_capture_ended");

  stop_desktop_audio(*capture);
  EXPECT_EQ(source->stops, 1);
}

TEST_F(DesktopAudioTest, ConcurrentCallsAreServedOneAfterTheOther) {
  auto capture = start();
  push(counting(3840, 0.0f));
  auto a = call(capture);
  auto b = call(capture);
  auto first = a.get(), second = b.get();
  ASSERT_TRUE(first.frame.ok() && second.frame.ok());
  std::set<std::uint64_t> sequences{first.frame->sequence, second.frame->sequence};
  EXPECT_EQ(sequences, (std::set<std::uint64_t>{1, 2}));
  const auto& earlier = first.frame->sequence == 1 ? first.frame : second.frame;
  const auto& later = first.frame->sequence == 1 ? second.frame : first.frame;
  EXPECT_EQ(earlier->samples, counting(1920, 0.0f));
  EXPECT_EQ(later->samples, counting(1920, 1920.0f));
}

TEST_F(DesktopAudioTest, StartErrors) {
  source->format = {44100, 2};
  auto unsupported = start_audio_capture(std::make_unique<FakeSource>(source), clock);
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.message(), "audio_format_unsupported:44100:2");
  EXPECT_EQ(source->starts, 0);
  EXPECT_TRUE(source->destroyed);

  source = std::make_shared<FakeSourceState>();
  source->fail_start = true;
  auto failed = start_audio_capture(std::make_unique<FakeSource>(source), clock);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "audio_capture_start_failed:unsupported OS version");
  EXPECT_TRUE(source->destroyed);
}

TEST_F(DesktopAudioTest, TheLastHolderStopsAndDestroysTheSource) {
  auto capture = start();
  auto pending = call(capture);
  capture.reset();  // the call in flight still holds it
  EXPECT_FALSE(source->destroyed);
  ASSERT_TRUE(finish(pending).frame.ok());
  EXPECT_TRUE(eventually([&] { return source->destroyed; }));
  EXPECT_EQ(source->stops, 1);
}

TEST(AudioSchedule, DeadlinesAndTimeStampsSaturate) {
  const host::SteadyTime start{std::chrono::hours(1)};
  const host::SteadyTime now{std::chrono::hours(2)};
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const auto cap = std::chrono::milliseconds(20) * std::int64_t{0xFFFF'FFFF};
  EXPECT_EQ(audio_frame_deadline(start, 0, now), start + 40ms);
  EXPECT_EQ(audio_frame_deadline(start, 7, now), start + 180ms);
  EXPECT_EQ(audio_frame_deadline(start, 0xFFFF'FFFDu, now), start + cap);
  EXPECT_EQ(audio_frame_deadline(start, 0xFFFF'FFFEu, now), start + cap);
  EXPECT_EQ(audio_frame_deadline(start, max, now), start + cap);
  const host::SteadyTime late{host::SteadyTime::duration::max() - std::chrono::milliseconds(10)};
  EXPECT_EQ(audio_frame_deadline(late, 0, now), now);

  EXPECT_EQ(audio_frame_timestamp_us(3), 60000u);
  EXPECT_EQ(audio_frame_timestamp_us(max / 20000), (max / 20000) * 20000);
  EXPECT_EQ(audio_frame_timestamp_us(max / 20000 + 1), max);
}

// From the simulated sound layer through a capture thread to frames.
class DesktopAudioOnSimulatedSoundTest : public ::testing::Test {
 protected:
  std::shared_ptr<host::FakeClock> clock = std::make_shared<host::FakeClock>();
  std::shared_ptr<platform::sim::SimSoundCapture> sound = std::make_shared<platform::sim::SimSoundCapture>();
  quenlo::LoopbackEnvironment environment{sound, clock};
  // Kept here too, so that a capture left running by a failed assertion is still stopped: its
  // capture thread sleeps on the fake clock, which only moves when the test moves it.
  std::vector<std::shared_ptr<AudioCapture>> captures;
  void TearDown() override {
    for (auto& capture : captures) stop(capture);
  }

  host::Result<std::shared_ptr<AudioCapture>> start(const AudioTarget& target) {
    auto capture = start_desktop_audio(target, environment);
    if (capture.ok()) captures.push_back(*capture);
    return capture;
  }
  void stop(const std::shared_ptr<AudioCapture>& capture) {
    ASSERT_GE(sound_test::advance_until_done(*clock, [&] { stop_desktop_audio(*capture); }), 0);
  }
};

TEST_F(DesktopAudioOnSimulatedSoundTest, AProcessTargetCapturesItsTreeInFrames) {
  auto capture = start(AudioTarget::process(4321));
  ASSERT_TRUE(capture.ok()) << capture.message();
  auto record = sound->activations().at(0);
  EXPECT_EQ(record.pid, 4321u);
  EXPECT_EQ(record.mode, platform::LoopbackMode::IncludeTargetProcessTree);

  ASSERT_TRUE(eventually([&] { return record.stream->started(); }));
  for (int i = 0; i < 4; ++i) record.stream->deliver(counting(480, 480.0f * static_cast<float>(i)));
  ASSERT_TRUE(eventually([&] { return record.stream->packets_waiting() == 0; }));
  auto frame = next_audio_frame(**capture);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->samples, counting(1920, 0.0f));
  stop(*capture);
  EXPECT_TRUE(record.stream->released());
  EXPECT_EQ(next_audio_frame(**capture).message(), "audio_capture_ended");
}

TEST_F(DesktopAudioOnSimulatedSoundTest, TheSystemTargetLeavesOutThisProgram) {
  sound->set_own_process_id(99);
  auto capture = start(AudioTarget::system());
  ASSERT_TRUE(capture.ok());
  EXPECT_EQ(sound->activations().at(0).pid, 99u);
  EXPECT_EQ(sound->activations().at(0).mode, platform::LoopbackMode::ExcludeTargetProcessTree);
  stop(*capture);
}

TEST_F(DesktopAudioOnSimulatedSoundTest, TheSoundLayersErrorReachesTheStartError) {
  platform::sim::SimActivationScript script;
  script.activation_failure = platform::SoundFailure{platform::SoundFailureKind::NotImplemented, 0x80004001, ""};
  sound->script_activation(script);
  auto capture = start(AudioTarget::process(1));
  ASSERT_FALSE(capture.ok());
  EXPECT_EQ(capture.message(), "audio_capture_start_failed:unsupported OS version");
}

TEST_F(DesktopAudioOnSimulatedSoundTest, WithoutASoundLayerNothingStarts) {
  auto capture = start_desktop_audio(AudioTarget::system(), quenlo::LoopbackEnvironment{nullptr, clock});
  ASSERT_FALSE(capture.ok());
  EXPECT_EQ(capture.message(), "audio_capture_start_failed:unsupported");
}

TEST_F(DesktopAudioOnSimulatedSoundTest, AfterTheDeviceIsLostFramesGoOnSilentlyOnSchedule) {
  auto capture = start(AudioTarget::system());
  ASSERT_TRUE(capture.ok());
  auto stream = sound->activations().at(0).stream;
  ASSERT_TRUE(eventually([&] { return stream->started(); }));
  stream->lose_device();
  ASSERT_TRUE(eventually([&] { return sound->threads_left() == 1; }));

  const host::SteadyTime lost_at = clock->steady_now();
  for (std::uint64_t n = 0; n < 3; ++n) {
    auto pending = call_holding(*capture, clock);
    for (int i = 0; i < 1000 && pending.wait_for(1ms) != std::future_status::ready; ++i) clock->advance(1ms);
    auto frame = pending.get().frame;
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->sequence, n + 1);
    EXPECT_EQ(frame->timestamp_us, n * 20000);
    EXPECT_EQ(frame->samples, std::vector<float>(AUDIO_FRAME_SAMPLES, 0.0f));
  }
  EXPECT_GE(clock->steady_now() - lost_at, 80ms);
  stop_desktop_audio(**capture);  // the thread has ended: nothing to wait for
}

}  // namespace
