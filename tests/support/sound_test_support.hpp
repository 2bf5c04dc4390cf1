#pragma once
// Helpers for the sound tests: waiting on a condition with a real-time deadline, and keeping a
// fake clock moving while a call blocks on it.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "host/clock.hpp"
#include "platform/sound_capture.hpp"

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

}  // namespace sound_test
