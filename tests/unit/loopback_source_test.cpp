// Loopback sources and their capture thread on the simulated sound layer and a fake clock:
// readiness, every set-up failure as the start error, the activation and readiness bounds, the
// capture loop's packet handling, and the thread letting go of everything on every path.
#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <stdexcept>

#include "platform/sim/sim_sound_capture.hpp"
#include "quenlo/audio_source.hpp"
#include "quenlo/loopback_capture.hpp"
#include "support/sound_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quenlo;
using platform::SoundFailure;
using platform::SoundFailureKind;
using platform::sim::SimActivationScript;
using platform::sim::SimSoundCapture;
using sound_test::advance_until_done;
using sound_test::eventually;

// Runs capture threads against a simulated sound layer: a test scripts an activation where it
// needs one, starts a source with a ring's producer half, delivers packets on the simulated stream
// and reads the samples from the consumer half. Time moves only when the test advances the fake
// clock, so a blocking start runs on a second thread and a blocking stop runs while the clock is
// pushed on. The counts of threads entered and left show whether a capture thread has ended.
// Delivered samples are consecutive numbers, so a lost, repeated or reordered packet shows in the
// comparison.
std::vector<float> counting(std::size_t count, float first) {
  std::vector<float> samples(count);
  std::iota(samples.begin(), samples.end(), first);
  return samples;
}

class LoopbackSourceTest : public ::testing::Test {
 protected:
  std::shared_ptr<host::FakeClock> clock = std::make_shared<host::FakeClock>();
  std::shared_ptr<SimSoundCapture> sound = std::make_shared<SimSoundCapture>();
  // One ring serves the whole test. sink() moves its producer half out, so a test can call sink()
  // for one start; tests that start several sources make further rings.
  AudioRingHalves ring = create_audio_ring(AUDIO_RING_SAMPLES);

  // The fixture owns every source, so that one left running by a failed assertion is still stopped
  // (its thread sleeps on the fake clock, which only moves when the test moves it).
  std::vector<std::unique_ptr<AudioSource>> sources;
  void TearDown() override {
    // A source destroyed earlier has left a null slot behind, for which destroy returns at once.
    for (auto& source : sources) destroy(source.get());
  }

  LoopbackEnvironment environment() { return LoopbackEnvironment{sound, clock}; }
  // The returned pointer does not own the source. It stays valid when the vector grows, since only
  // the unique_ptr moves, and ends with destroy or TearDown.
  AudioSource* keep(std::unique_ptr<AudioSource> source) { return sources.emplace_back(std::move(source)).get(); }
  AudioSource* process_source(std::uint32_t pid = 1234) { return keep(process_capture_source(environment(), pid, 0)); }
  // Resets the owning slot while the clock is advanced, because the destructor joins a thread that
  // may be asleep on that clock. The slot stays in the vector as null, so TearDown can call this
  // from inside its own loop over the sources. A negative result from advance_until_done fails the
  // test.
  void destroy(AudioSource* source) {
    if (source == nullptr) return;
    for (auto& owned : sources) {
      if (owned.get() == source) {
        ASSERT_GE(advance_until_done(*clock, [&] { owned.reset(); }), 0);
      }
    }
  }
  AudioSink sink() { return AudioSink{std::move(ring.producer), 48000, 2}; }
  // The index counts activations in the order they were made; at() throws if the source has not
  // activated anything yet.
  std::shared_ptr<platform::sim::SimStream> stream(std::size_t index = 0) {
    return sound->activations().at(index).stream;
  }
  // The output is sized by what is available at the call. Samples the thread writes later stay in
  // the ring for the next read, so tests first wait for the count they expect.
  std::vector<float> read_all() {
    std::vector<float> out(ring_available(ring.consumer));
    ring_read(ring.consumer, out.data(), out.size());
    return out;
  }
  // Stops (or destroys) a running source: its thread sleeps on the fake clock between turns.
  void stop(AudioSource* source) {
    ASSERT_GE(advance_until_done(*clock, [&] { source->stop(); }), 0);
  }
  // The two counts are also equal while no thread has entered, so this tells something only once
  // the source is known to have started its thread.
  bool thread_ended() { return eventually([&] { return sound->threads_left() == sound->threads_entered(); }); }
};

TEST_F(LoopbackSourceTest, ProcessSourceCapturesItsTreeUntilStopped) {
  auto source = process_source(1234);
  EXPECT_EQ(source->format(), (AudioFormat{48000, 2}));
  ASSERT_TRUE(source->start(sink()).ok());

  ASSERT_EQ(sound->activations().size(), 1u);
  EXPECT_EQ(sound->activations()[0].pid, 1234u);
  EXPECT_EQ(sound->activations()[0].mode, platform::LoopbackMode::IncludeTargetProcessTree);
  auto format = stream()->initialized_format();
  ASSERT_TRUE(format);
  EXPECT_EQ(format->format_tag, platform::SoundFormat::tag_ieee_float);
  EXPECT_EQ(format->sample_rate, 48000u);
  EXPECT_EQ(format->channels, 2u);
  EXPECT_TRUE(eventually([&] { return stream()->started(); }));

  // A burst of three packets, then a gap, then one more: everything arrives in order.
  for (int i = 0; i < 3; ++i) stream()->deliver(counting(960, 960.0f * static_cast<float>(i)));
  // Three packets of 960 samples make 2880, and they begin at 0, 960 and 1920, each where the one
  // before ended. The test does not move the clock between the deliveries and this check.
  ASSERT_TRUE(eventually([&] { return ring_available(ring.consumer) == 2880; }));
  clock->advance(1s);
  stream()->deliver(counting(960, 2880.0f));
  ASSERT_TRUE(eventually([&] { return ring_available(ring.consumer) == 3840; }));
  // All four packets together must read as one run from 0 to 3839, with nothing added for the
  // one-second gap.
  EXPECT_EQ(read_all(), counting(3840, 0.0f));
  EXPECT_EQ(stream()->packets_waiting(), 0u);

  stop(source);
  EXPECT_TRUE(stream()->stopped());
  EXPECT_TRUE(stream()->released());
  // The counts are compared without waiting, because stop returns after the thread has been
  // joined.
  EXPECT_EQ(sound->threads_entered(), 1u);
  EXPECT_EQ(sound->threads_left(), 1u);
}

TEST_F(LoopbackSourceTest, SystemSourceLeavesOutThisProgramsTree) {
  // A made-up process id lets the test recognise it in the activation: the system source targets
  // 777 in exclude mode, where a process source targets its pid in include mode.
  sound->set_own_process_id(777);
  auto source = keep(system_capture_source(environment(), true, std::nullopt));
  EXPECT_EQ(source->format(), (AudioFormat{48000, 2}));
  // Neither creating this source nor asking for its format may open a device list.
  EXPECT_EQ(sound->device_lists_opened(), 0u);
  ASSERT_TRUE(source->start(sink()).ok());
  ASSERT_EQ(sound->activations().size(), 1u);
  EXPECT_EQ(sound->activations()[0].pid, 777u);
  EXPECT_EQ(sound->activations()[0].mode, platform::LoopbackMode::ExcludeTargetProcessTree);
  stop(source);
}

// Each row makes one set-up step fail, from the activation call through its result to the stream's
// initialisation, and names the text start must answer with. NotImplemented and NoInterface read
// the same whether the call itself or its result reports them.
TEST_F(LoopbackSourceTest, SetUpFailuresAreTheStartErrorOnceTheThreadHasEnded) {
  // The message ends in a line break on purpose: the expected texts show it trimmed before the
  // code is added in hexadecimal.
  const SoundFailure other{SoundFailureKind::Other, 0x88890008, "The requested format is not supported.\r\n"};
  struct Case {
    const char* name;
    SimActivationScript script;
    const char* error;
  };
  // Applies one change to a default script, so a row states only what differs from an activation
  // that works.
  auto with = [](auto change) {
    SimActivationScript script;
    change(script);
    return script;
  };
  const Case cases[] = {
      {"call not implemented",
       with([](auto& s) { s.call_failure = SoundFailure{SoundFailureKind::NotImplemented, 0x80004001, "x"}; }),
       "unsupported OS version"},
      {"call without interface",
       with([](auto& s) { s.call_failure = SoundFailure{SoundFailureKind::NoInterface, 0x80004002, "x"}; }),
       "unsupported OS version"},
      {"call refused",
       with([](auto& s) { s.call_failure = SoundFailure{SoundFailureKind::AccessDenied, 0x80070005, "x"}; }),
       "permission denied"},
      {"call failed", with([&](auto& s) { s.call_failure = other; }),
       "backend error: ActivateAudioInterfaceAsync: The requested format is not supported. (0x88890008)"},
      {"call gave no activation", with([](auto& s) { s.no_operation = true; }),
       "backend error: ActivateAudioInterfaceAsync: the call succeeded but gave nothing back (0x00000000)"},
      {"result unreadable", with([&](auto& s) { s.result_failure = other; }),
       "backend error: GetActivateResult: The requested format is not supported. (0x88890008)"},
      {"activation not implemented",
       with([](auto& s) { s.activation_failure = SoundFailure{SoundFailureKind::NotImplemented, 0x80004001, ""}; }),
       "unsupported OS version"},
      {"activation without interface",
       with([](auto& s) { s.activation_failure = SoundFailure{SoundFailureKind::NoInterface, 0x80004002, ""}; }),
       "unsupported OS version"},
      {"activation device gone",
       with([](auto& s) { s.activation_failure = SoundFailure{SoundFailureKind::DeviceInvalidated, 0x88890004, ""}; }),
       "device not found"},
      {"activation failed", with([](auto& s) { s.activation_failure = SoundFailure{SoundFailureKind::Other, 0x1234, ""}; }),
       "backend error: activation result HRESULT: 0x00001234"},
      {"activation without stream", with([](auto& s) { s.no_stream = true; }),
       "backend error: activation returned null interface"},
      {"initialise refused",
       with([](auto& s) { s.stream.initialize_failure = SoundFailure{SoundFailureKind::DeviceInUse, 0x8889000A, ""}; }),
       "permission denied"},
      {"initialise failed", with([&](auto& s) { s.stream.initialize_failure = other; }),
       "backend error: IAudioClient::Initialize: The requested format is not supported. (0x88890008)"},
      {"set-up threw",
       with([](auto& s) { s.stream.on_initialize = [] { throw std::runtime_error("scripted failure"); }; }),
       "backend error: wasapi process thread failed: scripted failure"},
  };
  // The sound layer lives for the whole test and its counts add up over the rows: after the third
  // row both must be 3.
  std::size_t entered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sound->script_activation(c.script);
    auto source = process_source();
    // No row gets as far as capturing, so a small ring whose consumer half is dropped at once is
    // enough, and the fixture's producer is not used up.
    auto started = source->start(AudioSink{create_audio_ring(16).producer, 48000, 2});
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().display_text(), c.error);
    // The thread was joined before start answered: nothing it took is left.
    ++entered;
    EXPECT_EQ(sound->threads_entered(), entered);
    EXPECT_EQ(sound->threads_left(), entered);
    // Some rows fail before a stream is handed out, or have none at all; release is checked only
    // where the thread really received one.
    if (auto made = sound->activations().back().stream; made && made->handed_out()) {
      EXPECT_TRUE(made->released());
    }
    source->stop();  // finds no thread
  }
}

TEST_F(LoopbackSourceTest, ActivationThatNeverCompletesTimesOutAfterFiveSeconds) {
  SimActivationScript script;
  script.completion = SimActivationScript::Completion::Held;
  sound->script_activation(script);
  auto source = process_source();
  // start blocks until the thread reports or a bound passes, so it runs on another thread while
  // this one moves the clock.
  auto started = std::async(std::launch::async, [&] { return source->start(sink()); });
  // The readiness wait and the activation wait.
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  // Both waits must be asleep before the clock moves, or a deadline would be counted from a later
  // time. 4999 ms is one short of the bound, and the next 1 ms reaches it exactly. The readiness
  // bound of 10000 ms is still far off, so the error is the activation's.
  clock->advance(4999ms);
  // The 20 ms are real time, giving a start that wrongly gave up early the chance to show itself.
  EXPECT_EQ(started.wait_for(20ms), std::future_status::timeout);
  clock->advance(1ms);
  auto result = started.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display_text(), "backend error: process loopback activation timed out");
  // Read without waiting: on this path the thread has ended by the time start answers.
  EXPECT_EQ(sound->threads_left(), 1u);

  // The completion arrives after the thread gave up and let go of everything: what it signals is
  // still alive (the sanitizer builds would see it otherwise).
  EXPECT_EQ(sound->complete_held_activations(), 1u);
}

TEST_F(LoopbackSourceTest, ReadinessWaitIsBoundedWhenTheSoundLayerHangs) {
  std::promise<void> release;
  // A shared_future can be copied along with the hook that captures it; a plain future could not.
  std::shared_future<void> released = release.get_future().share();
  SimActivationScript script;
  script.stream.on_initialize = [released] { released.wait(); };
  sound->script_activation(script);

  auto source = process_source();
  auto started = std::async(std::launch::async, [&] { return source->start(sink()); });
  // One sleeper, not two: the capture thread is stuck on the promise, which the fake clock does
  // not govern, and only the wait inside start sleeps on the clock.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(9999ms);
  EXPECT_EQ(started.wait_for(20ms), std::future_status::timeout);
  clock->advance(1ms);
  // start answers while the thread is still inside initialise. Joining it here would hang, since
  // the promise is not fulfilled until further down.
  auto result = started.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display_text(),
            "backend error: wasapi process thread did not report readiness within 10000 ms");

  // The layer comes back: the thread finds nobody listening and ends without capturing.
  release.set_value();
  EXPECT_TRUE(thread_ended());
  EXPECT_TRUE(eventually([&] { return stream()->released(); }));
  // Readiness came too late, so the stream is let go without ever having been started.
  EXPECT_FALSE(stream()->started());
  source->stop();  // no thread of its own to join
}

TEST_F(LoopbackSourceTest, PacketsSilentEmptyAndWithoutDataAreHandledAsTheyCome) {
  SimActivationScript script;
  script.stream.buffer_frames = 480;
  sound->script_activation(script);
  auto source = process_source();
  ASSERT_TRUE(source->start(sink()).ok());
  ASSERT_TRUE(eventually([&] { return stream()->started(); }));

  // 600 frames of two channels become 1200 zero samples, although the scripted buffer holds 480
  // frames.
  stream()->deliver_silent(600);  // larger than the buffer: the silence grows first
  stream()->deliver_silent(0);
  stream()->deliver_without_data(100);
  stream()->deliver(counting(8, 1.0f));
  // 1208 is the 1200 silent samples plus the 8 counted ones: the packet of no frames and the 100
  // frames without data add nothing. Waiting for the empty queue as well shows that those two were
  // taken and not left behind.
  ASSERT_TRUE(eventually([&] { return stream()->packets_waiting() == 0 && ring_available(ring.consumer) == 1208; }));
  std::vector<float> expected(1200, 0.0f);
  auto tail = counting(8, 1.0f);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(read_all(), expected);
  stop(source);
}

// The first packet's samples are already in the ring when its release fails. The second packet
// must still arrive, giving 8 samples, with the thread still running.
TEST_F(LoopbackSourceTest, AFailedReleaseDoesNotEndTheCapture) {
  SimActivationScript script;
  script.stream.release_failure = SoundFailure{SoundFailureKind::Other, 5, "release failed"};
  sound->script_activation(script);
  auto source = process_source();
  ASSERT_TRUE(source->start(sink()).ok());
  stream()->deliver(counting(4, 0.0f));
  stream()->deliver(counting(4, 4.0f));
  ASSERT_TRUE(eventually([&] { return ring_available(ring.consumer) == 8; }));
  EXPECT_EQ(sound->threads_left(), 0u);
  stop(source);
}

TEST_F(LoopbackSourceTest, AFailedPacketCallEndsTheThreadQuietly) {
  for (bool device_lost : {false, true}) {
    SCOPED_TRACE(device_lost ? "device lost" : "packet call failed");
    auto source = process_source();
    // Two sources are started in this test, so each gets its own ring; the fixture's producer
    // could be moved out just once.
    ASSERT_TRUE(source->start(AudioSink{create_audio_ring(64).producer, 48000, 2}).ok());
    auto made = sound->activations().back().stream;
    // Waiting for the stream to start makes the failure hit the capture loop and not the set-up,
    // where it would have to be judged as a start error.
    ASSERT_TRUE(eventually([&] { return made->started(); }));
    if (device_lost) {
      made->lose_device();
    } else {
      made->fail_packet_calls(SoundFailure{SoundFailureKind::Other, 9, "broken pipe"});
    }
    EXPECT_TRUE(thread_ended());
    EXPECT_TRUE(made->stopped());
    EXPECT_TRUE(made->released());
    source->stop();  // joins a thread that has already ended
  }
}

// Readiness is reported before the stream is started, so this failure can no longer reach the
// caller: start has succeeded, and the thread simply ends.
TEST_F(LoopbackSourceTest, StreamThatDoesNotStartEndsTheThreadAfterASuccessfulStart) {
  SimActivationScript script;
  script.stream.start_failure = SoundFailure{SoundFailureKind::Other, 3, "no start"};
  sound->script_activation(script);
  auto source = process_source();
  ASSERT_TRUE(source->start(sink()).ok());
  EXPECT_TRUE(thread_ended());
  EXPECT_TRUE(stream()->released());
  // A stream that never started is released but not stopped.
  EXPECT_EQ(stream()->stop_calls(), 0u);
  source->stop();
}

TEST_F(LoopbackSourceTest, AFailureAfterReadinessEndsTheThreadQuietly) {
  SimActivationScript script;
  // An exception leaving a thread's function would terminate the program, so the thread has to
  // catch this one. The same kind of throw during set-up becomes the start error instead.
  script.stream.on_read_packet = [] { throw std::runtime_error("layer bug"); };
  sound->script_activation(script);
  auto source = process_source();
  ASSERT_TRUE(source->start(sink()).ok());
  stream()->deliver(counting(4, 0.0f));
  EXPECT_TRUE(thread_ended());
  EXPECT_TRUE(stream()->released());
  source->stop();
}

TEST_F(LoopbackSourceTest, StartOnARunningSourceKeepsItsThreadAndRing) {
  auto source = process_source();
  ASSERT_TRUE(source->start(sink()).ok());
  auto second = create_audio_ring(64);
  // The second start succeeds without taking up its sink: there is still one activation, the
  // samples reach the first ring, and the second stays empty.
  ASSERT_TRUE(source->start(AudioSink{std::move(second.producer), 48000, 2}).ok());
  EXPECT_EQ(sound->activations().size(), 1u);
  stream()->deliver(counting(4, 0.0f));
  ASSERT_TRUE(eventually([&] { return ring_available(ring.consumer) == 4; }));
  EXPECT_EQ(ring_available(second.consumer), 0u);
  stop(source);
}

TEST_F(LoopbackSourceTest, StopWithoutAThreadReturnsAtOnceAndOnlyTheFirstStopActs) {
  auto idle = process_source();
  // Called directly, without advancing the clock: with no thread to join, stop must not block.
  idle->stop();
  idle->stop();

  auto source = process_source();
  ASSERT_TRUE(source->start(sink()).ok());
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // the loop's 100 ms wait
  stop(source);
  EXPECT_EQ(stream()->stop_calls(), 1u);
  // Again called directly, as the thread is already joined; the stream's stop count must stay at
  // 1.
  source->stop();
  EXPECT_EQ(stream()->stop_calls(), 1u);
}

TEST_F(LoopbackSourceTest, DestroyingARunningSourceJoinsItsThread) {
  auto source = process_source();
  ASSERT_TRUE(source->start(sink()).ok());
  destroy(source);
  // No waiting here: the destructor has joined the thread by the time destroy returns.
  EXPECT_EQ(sound->threads_left(), 1u);
  EXPECT_TRUE(stream()->released());
}

TEST_F(LoopbackSourceTest, TheDrainIsBoundedOnALayerThatNeverRunsDry) {
  SimActivationScript script;
  script.stream.endless_packet_frames = 20;  // 40 samples a packet
  sound->script_activation(script);
  auto source = process_source();
  ASSERT_TRUE(source->start(sink()).ok());
  // The loop has to be asleep before the clock moves; the advance then ends exactly one wait and
  // lets one drain run.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(CAPTURE_WAIT_MS);
  // One turn's drain, then the loop waits again instead of spinning on the endless queue.
  ASSERT_TRUE(eventually([&] { return stream()->packets_read() == MAX_PACKETS_PER_DRAIN; }));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Checked again once the loop is back asleep: an unchanged count shows that the drain stopped at
  // its bound and no second one followed.
  EXPECT_EQ(stream()->packets_read(), MAX_PACKETS_PER_DRAIN);
  // The ring took what fitted and counted the rest.
  EXPECT_EQ(ring_available(ring.consumer), AUDIO_RING_SAMPLES);
  // Every packet carries 40 samples, so one drain offers 40 times the packet bound, and what
  // exceeds the ring's size must be counted as dropped. This needs a bound large enough for one
  // drain to overfill the ring.
  EXPECT_EQ(dropped_samples(ring.consumer), MAX_PACKETS_PER_DRAIN * 40 - AUDIO_RING_SAMPLES);
  stop(source);
}

}  // namespace
