// The build stand-in on Linux: what the capture backends can do here, on the scale the capture
// code compares with. Probed away from the callers, who are on the main thread and must not wait
// for the X server or the sound server.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/linux/linux_forms.hpp"
#include "x11/x11_connection.hpp"

namespace platform::linux_forms {

namespace {

using SteadyClock = std::chrono::steady_clock;

// What the probes last said, and when. A sound server may start after the program (both start
// with the session) or go away later, so the answer is probed again when it is asked for and
// has grown old; the asker gets what is known now and never waits for the probe.
struct Probed {
  std::function<bool()> video_usable;
  std::function<bool()> sound_usable;
  SteadyClock::duration reprobe_after{};
  std::atomic<bool> video{false};
  std::atomic<bool> sound{false};
  std::atomic<bool> probing{false};
  std::atomic<SteadyClock::rep> probed_at{0};
};

// On a thread of its own; `probing` is already set.
void probe(const std::shared_ptr<Probed>& probed) {
  std::thread([probed] {
    if (probed->video_usable) probed->video.store(probed->video_usable());
    if (probed->sound_usable) probed->sound.store(probed->sound_usable());
    probed->probed_at.store(SteadyClock::now().time_since_epoch().count());
    probed->probing.store(false);
  }).detach();
}

class CapabilityOsVersion final : public OsVersion {
 public:
  explicit CapabilityOsVersion(std::shared_ptr<Probed> probed) : probed_(std::move(probed)) {}
  std::optional<std::uint32_t> build_number() override {
    auto probed_at = SteadyClock::time_point(SteadyClock::duration(probed_->probed_at.load()));
    if (!probed_->probing.load() && SteadyClock::now() - probed_at >= probed_->reprobe_after &&
        !probed_->probing.exchange(true)) {
      probe(probed_);
    }
    if (!probed_->video.load()) return os_build::before_native_capture;
    return probed_->sound.load() ? os_build::system_sound_capture : os_build::native_capture;
  }

 private:
  std::shared_ptr<Probed> probed_;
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
  auto probed = std::make_shared<Probed>();
  probed->video_usable = std::move(video_usable);
  probed->sound_usable = std::move(sound_usable);
  probed->reprobe_after = reprobe_after;
  // Until a probe has answered, its feature counts as missing.
  probed->probing.store(true);
  probe(probed);
  return std::make_shared<CapabilityOsVersion>(probed);
}

}  // namespace platform::linux_forms
