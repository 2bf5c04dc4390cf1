#pragma once
// Helpers for the sound tests: waiting on a condition with a real-time deadline, keeping a fake
// clock moving while a call blocks on it, and a source whose ring the test writes itself.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "host/clock.hpp"
#include "platform/sound_capture.hpp"
#include "quenlo/audio_source.hpp"

namespace sound_test {

using namespace std::chrono_literals;

// Polls `condition` until it holds or `timeout` of real time has passed.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs `call` on another thread and advances `clock` by `step` until it returns (at most `steps`
// times). Returns how many steps it took, or -1 when it never returned.
inline int advance_until_done(host::FakeClock& clock, const std::function<void()>& call,
                              std::chrono::milliseconds step = 100ms, int steps = 200) {
  auto done = std::async(std::launch::async, call);
  for (int taken = 0; taken <= steps; ++taken) {
    if (done.wait_for(2ms) == std::future_status::ready) return taken;
    clock.advance(step);
  }
  return done.wait_for(5s) == std::future_status::ready ? steps : -1;
}

inline platform::SoundFailure failure(platform::SoundFailureKind kind, std::uint32_t code, std::string message) {
  return platform::SoundFailure{kind, code, std::move(message)};
}

// A 48 kHz stereo source that hands the ring's writing end to the test instead of running a
// capture thread: what the test pushes is what the capture reads, and nothing else arrives.
class RingSource final : public quenlo::AudioSource {
 public:
  explicit RingSource(std::optional<quenlo::AudioRingProducer>& producer) : producer_(producer) {}
  quenlo::AudioFormat format() const override { return {48000, 2}; }
  quenlo::AudioResult<void> start(quenlo::AudioSink sink) override {
    producer_.emplace(std::move(sink.producer));
    return {};
  }
  void stop() override {}

 private:
  std::optional<quenlo::AudioRingProducer>& producer_;
};

}  // namespace sound_test
