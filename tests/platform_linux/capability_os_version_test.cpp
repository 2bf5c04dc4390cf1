// The build stand-in on Linux: it answers from what its probes said, never waiting for them, and
// asks them again once their answer has grown old (a sound server may start after the program).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/linux/linux_forms.hpp"

namespace {

using namespace std::chrono_literals;
namespace os_build = platform::os_build;

bool eventually(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(CapabilityOsVersion, AnswersAtOnceFromWhatTheProbesSaidAndProbesAgainWhenAsked) {
  // Shared with the probes, which may still run on their own threads after the test.
  struct Server {
    std::atomic<bool> up{false};
    std::atomic<bool> answers{false};
    std::atomic<int> probes{0};
  };
  auto server = std::make_shared<Server>();
  auto& sound_server_up = server->up;
  auto& release_probe = server->answers;
  auto& sound_probes = server->probes;
  auto version = platform::linux_forms::capability_os_version(
      [] { return true; },
      [server] {
        ++server->probes;
        // A sound server that does not answer keeps the probe waiting (up to its own bound).
        while (!server->answers.load()) std::this_thread::sleep_for(1ms);
        return server->up.load();
      },
      0ms);

  // The first probe hangs: every ask is answered at once, without sound, and starts no second probe.
  ASSERT_TRUE(eventually([&] { return version->build_number() == os_build::native_capture; }));
  for (int i = 0; i < 100; ++i) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(version->build_number(), os_build::native_capture);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms);
  }
  EXPECT_EQ(sound_probes.load(), 1);

  // The hung probe ends without a server; the server comes up later: a later ask starts a new
  // probe, and the next answers carry sound.
  release_probe = true;
  ASSERT_TRUE(eventually([&] { return version->build_number() && sound_probes.load() >= 2; }));
  sound_server_up = true;
  EXPECT_TRUE(eventually([&] { return version->build_number() == os_build::system_sound_capture; }));
  sound_server_up = false;
  EXPECT_TRUE(eventually([&] { return version->build_number() == os_build::native_capture; }))
      << "a server that went away is noticed too";
}

// A probe left running while the process ends was found inside XOpenDisplay as the libraries'
// finalizers ran, and crashed the exit: letting the object go must wait for its probe.
TEST(CapabilityOsVersion, LettingItGoWaitsForTheProbeStillRunning) {
  struct Probe {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> ended{false};
  };
  auto probe = std::make_shared<Probe>();
  auto version = platform::linux_forms::capability_os_version(
      [probe] {
        probe->started = true;
        while (!probe->release.load()) std::this_thread::sleep_for(1ms);
        probe->ended = true;
        return true;
      },
      {});
  ASSERT_TRUE(eventually([&] { return probe->started.load(); }));
  std::atomic<bool> ended_when_let_go{false};
  std::thread letting_go([&] {
    version.reset();
    ended_when_let_go = probe->ended.load();
  });
  std::this_thread::sleep_for(50ms);
  probe->release = true;
  letting_go.join();
  EXPECT_TRUE(ended_when_let_go.load());
}

TEST(CapabilityOsVersion, WithoutScreenCaptureNothingIsOffered) {
  auto version = platform::linux_forms::capability_os_version([] { return false; }, [] { return true; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(version->build_number(), os_build::before_native_capture);
}

}  // namespace
