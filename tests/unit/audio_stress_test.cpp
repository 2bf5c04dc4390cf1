// Concurrency of the sound path, for the thread sanitizer build above all: the ring with its writer
// and reader on two threads, and sound captures started, read and stopped while packets arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "desktop_audio/desktop_audio.hpp"
#include "platform/sim/sim_sound_capture.hpp"
#include "quenlo/audio_ring.hpp"
#include "support/sound_test_support.hpp"

namespace {

using namespace std::chrono_literals;

TEST(AudioRingStress, AWriterAndAReaderKeepOrderAndAccountForEverySample) {
  // Not a power of two, so that every block size wraps at every position in turn.
  auto ring = quenlo::create_audio_ring(quenlo::AUDIO_RING_SAMPLES + 13);
  constexpr std::size_t total = 2'000'000;  // below 2^24: every count is exact as a float
  std::atomic<bool> written{false};
  std::size_t stored = 0;

  std::thread writer([&] {
    std::mt19937 random(7);
    std::vector<float> block;
    std::size_t next = 0;
    while (next < total) {
      const std::size_t size = std::min<std::size_t>(1 + random() % 1200, total - next);
      block.resize(size);
      for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<float>(next + i + 1);
      stored += quenlo::ring_push(ring.producer, block.data(), size, quenlo::monotonic_ns());
      next += size;
      if (random() % 8 == 0) std::this_thread::yield();
    }
    written.store(true);
  });

  std::mt19937 random(11);
  std::vector<float> out(2000);
  float last = 0.0f;
  std::size_t read = 0;
  bool ordered = true;
  for (;;) {
    const bool finished = written.load();
    const std::size_t n = quenlo::ring_read(ring.consumer, out.data(), 1 + random() % out.size());
    for (std::size_t i = 0; i < n; ++i) {
      ordered = ordered && out[i] > last;  // dropped samples leave gaps, never disorder
      last = out[i];
    }
    read += n;
    if (finished && n == 0 && quenlo::ring_available(ring.consumer) == 0) break;
  }
  writer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(read, stored);
  EXPECT_EQ(read + quenlo::dropped_samples(ring.consumer), total);
}

TEST(AudioCaptureStress, StartsReadsAndStopsWhilePacketsArrive) {
  auto clock = std::make_shared<host::SystemClock>();
  auto sound = std::make_shared<platform::sim::SimSoundCapture>();
  quenlo::LoopbackEnvironment environment{sound, clock};

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto started = pelora::desktop_audio::start_desktop_audio(
        round % 2 ? pelora::desktop_audio::AudioTarget::system() : pelora::desktop_audio::AudioTarget::process(50),
        environment);
    ASSERT_TRUE(started.ok()) << started.message();
    std::shared_ptr<pelora::desktop_audio::AudioCapture> capture = *started;
    auto stream = sound->activations().back().stream;

    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
      while (feeding.load()) {
        stream->deliver(std::vector<float>(960, 0.5f));
        std::this_thread::sleep_for(500us);
      }
    });
    std::atomic<int> frames{0};
    std::atomic<bool> ended{false};
    auto reader = [&, held = capture]() mutable {
      for (;;) {
        auto frame = pelora::desktop_audio::next_audio_frame(*held);
        if (!frame.ok()) {
          ended.store(frame.message() == "audio_capture_ended");
          break;
        }
        ++frames;
      }
      held.reset();
    };
    std::thread first_reader(reader), second_reader(reader);

    ASSERT_TRUE(sound_test::eventually([&] { return frames.load() >= 3; }));
    // Stop from a third thread while both readers wait or read; the session then lets go first.
    std::thread stopper([held = capture] { pelora::desktop_audio::stop_desktop_audio(*held); });
    capture.reset();
    stopper.join();
    first_reader.join();
    second_reader.join();
    feeding.store(false);
    feeder.join();
    EXPECT_TRUE(ended.load());
    EXPECT_TRUE(stream->released());
  }
  EXPECT_EQ(sound->threads_entered(), sound->threads_left());
}

}  // namespace
