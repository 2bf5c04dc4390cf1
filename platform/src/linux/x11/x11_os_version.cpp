// The build stand-in on Linux: what the capture backends can do here, on the scale the capture
// code compares with. Probed away from the callers, who are on the main thread and must not wait
// for the X server or the sound server.
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/linux/linux_forms.hpp"
#include "x11/x11_connection.hpp"

namespace platform::linux_forms {

namespace {

using SteadyClock = std::chrono::steady_clock;

// What the probes last said, and when. A sound server may start after the program (both start
// with the session) or go away later, so the answer is probed again when it is asked for and
// has grown old; the asker gets what is known now and never waits for the probe. The probe's
// thread is this object's own and is joined with it, so that none is left inside Xlib or libpulse
// while the process ends.
class CapabilityOsVersion final : public OsVersion {
 public:
  CapabilityOsVersion(std::function<bool()> video_usable, std::function<bool()> sound_usable,
                      SteadyClock::duration reprobe_after)
      : video_usable_(std::move(video_usable)), sound_usable_(std::move(sound_usable)), reprobe_after_(reprobe_after) {
    // Until a probe has answered, its feature counts as missing.
    probing_.store(true);
    start_probe();
  }
  ~CapabilityOsVersion() override {
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable()) thread_.join();
  }

  std::optional<std::uint32_t> build_number() override {
    auto probed_at = SteadyClock::time_point(SteadyClock::duration(probed_at_.load()));
    if (!probing_.load() && SteadyClock::now() - probed_at >= reprobe_after_ && !probing_.exchange(true)) start_probe();
    if (!video_.load()) return os_build::before_native_capture;
    return sound_.load() ? os_build::system_sound_capture : os_build::native_capture;
  }

 private:
  // `probing_` is already set.
  void start_probe() {
    std::lock_guard lock(thread_mutex_);
    // The last probe cleared `probing_` as its last step: it has ended, or is about to.
    if (thread_.joinable()) thread_.join();
    try {
      thread_ = std::thread([this] {
        if (video_usable_) video_.store(video_usable_());
        if (sound_usable_) sound_.store(sound_usable_());
        probed_at_.store(SteadyClock::now().time_since_epoch().count());
        probing_.store(false);
      });
    } catch (const std::system_error&) {
      // No thread now: the next ask tries again.
      probing_.store(false);
    }
  }

  const std::function<bool()> video_usable_;
  const std::function<bool()> sound_usable_;
  const SteadyClock::duration reprobe_after_;
  std::atomic<bool> video_{false};
  std::atomic<bool> sound_{false};
  std::atomic<bool> probing_{false};
  std::atomic<SteadyClock::rep> probed_at_{0};
  std::mutex thread_mutex_;
  std::thread thread_;
};

}  // namespace

bool x11_capture_usable() {
  auto connection = x11::Connection::shared();
  if (!connection) return false;
  x11::Connection& x = *connection.value();
  return x.has_extension("RANDR") && x.has_extension("MIT-SHM") && x.has_extension("Composite");
}

std::shared_ptr<OsVersion> capability_os_version(std::function<bool()> video_usable, std::function<bool()> sound_usable,
                                                 std::chrono::milliseconds reprobe_after) {
  return std::make_shared<CapabilityOsVersion>(std::move(video_usable), std::move(sound_usable), reprobe_after);
}

}  // namespace platform::linux_forms
