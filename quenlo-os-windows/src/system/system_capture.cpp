#include "../common/capture_thread.hpp"
#include "quenlo/device_loopback.hpp"

namespace quenlo {

namespace {

constexpr LoopbackThreadTexts system_texts{
    "quenlo-wasapi-system",
    "spawn wasapi system thread: ",
    "wasapi system thread exited before reporting readiness",
    "wasapi system thread did not report readiness within 10000 ms",
    "wasapi system thread failed: ",
};

void system_capture_thread(detail::CaptureThreadInputs inputs, bool exclude_self,
                           std::optional<std::string> device_name) {
  detail::run_capture_thread(
      system_texts.name, system_texts.failure, std::move(inputs),
      [&](platform::SoundCapture& sound, host::Clock& clock) -> AudioResult<LoopbackClient> {
        if (!exclude_self) return device_loopback_client(sound, device_name);
        return activate_process_loopback(sound, clock, sound.own_process_id(),
                                         static_cast<std::uint8_t>(platform::LoopbackMode::ExcludeTargetProcessTree));
      });
}

}  // namespace

SystemLoopbackSource::SystemLoopbackSource(LoopbackEnvironment environment, bool exclude_self,
                                           std::optional<std::string> device_name)
    : LoopbackSource(std::move(environment), system_texts),
      exclude_self_(exclude_self),
      device_name_(std::move(device_name)),
      format_(exclude_self_ ? AudioFormat{48000, 2} : device_loopback_format(*environment_.sound, device_name_)) {}

std::thread SystemLoopbackSource::spawn_capture_thread(AudioSink sink, std::shared_ptr<std::atomic<bool>> stop_flag,
                                                       detail::ReadinessSender ready) {
  detail::CaptureThreadInputs inputs{environment_, std::move(sink), std::move(stop_flag), std::move(ready)};
  return std::thread([inputs = std::move(inputs), exclude_self = exclude_self_, device_name = device_name_]() mutable {
    system_capture_thread(std::move(inputs), exclude_self, std::move(device_name));
  });
}

std::unique_ptr<AudioSource> system_capture_source(LoopbackEnvironment environment, bool exclude_self,
                                                   std::optional<std::string> device_name) {
  return std::make_unique<SystemLoopbackSource>(std::move(environment), exclude_self, std::move(device_name));
}

}  // namespace quenlo
