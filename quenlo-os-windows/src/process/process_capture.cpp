#include "../common/capture_thread.hpp"

namespace quenlo {

namespace {

constexpr LoopbackThreadTexts process_texts{
    "quenlo-wasapi-process",
    "spawn wasapi process thread: ",
    "wasapi process thread exited before reporting readiness",
    "wasapi process thread did not report readiness within 10000 ms",
    "wasapi process thread failed: ",
};

void process_capture_thread(detail::CaptureThreadInputs inputs, std::uint32_t pid, std::uint8_t mode) {
  detail::run_capture_thread(process_texts.name, process_texts.failure, std::move(inputs),
                             [&](platform::SoundCapture& sound, host::Clock& clock) {
                               return activate_process_loopback(sound, clock, pid, mode);
                             });
}

}  // namespace

ProcessLoopbackSource::ProcessLoopbackSource(LoopbackEnvironment environment, std::uint32_t pid, std::uint8_t mode)
    : LoopbackSource(std::move(environment), process_texts), pid_(pid), mode_(mode) {}

std::thread ProcessLoopbackSource::spawn_capture_thread(AudioSink sink, std::shared_ptr<std::atomic<bool>> stop_flag,
                                                        detail::ReadinessSender ready) {
  detail::CaptureThreadInputs inputs{environment_, std::move(sink), std::move(stop_flag), std::move(ready)};
  return std::thread([inputs = std::move(inputs), pid = pid_, mode = mode_]() mutable {
    process_capture_thread(std::move(inputs), pid, mode);
  });
}

std::unique_ptr<AudioSource> process_capture_source(LoopbackEnvironment environment, std::uint32_t pid,
                                                    std::uint8_t mode) {
  return std::make_unique<ProcessLoopbackSource>(std::move(environment), pid, mode);
}

}  // namespace quenlo
