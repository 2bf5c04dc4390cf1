#pragma once
// What runs on a capture thread: setting up a loopback stream, and moving its packets into the
// ring until the source asks the thread to stop.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/clock.hpp"
#include "platform/sound_capture.hpp"
#include "quenlo/audio_capture_error.hpp"
#include "quenlo/audio_source.hpp"
#include "quenlo/clock_event.hpp"

namespace quenlo {

inline constexpr std::chrono::milliseconds ACTIVATION_TIMEOUT_MS{5000};
inline constexpr std::chrono::milliseconds CAPTURE_WAIT_MS{100};
// The starting thread's bound on the whole set-up. Above the activation bound, so that it only
// ends a set-up whose sound layer hangs in a call.
inline constexpr std::chrono::milliseconds READINESS_TIMEOUT_MS{10000};
// A drain reads at most this many packets before the loop looks at its stop flag again, so a
// layer that never reports an empty queue cannot keep the thread from stopping. A well-behaved
// layer holds far fewer between two wake-ups.
inline constexpr std::size_t MAX_PACKETS_PER_DRAIN = 256;

// The operation named in a backend error, one per call of the sound layer that can fail.
namespace operation {
inline constexpr const char* activate = "ActivateAudioInterfaceAsync";
inline constexpr const char* activation_result_read = "GetActivateResult";
inline constexpr const char* activation_result = "activation result HRESULT";
inline constexpr const char* initialize = "IAudioClient::Initialize";
inline constexpr const char* open_devices = "CoCreateInstance(MMDeviceEnumerator)";
inline constexpr const char* list_devices = "IMMDeviceEnumerator::EnumAudioEndpoints";
inline constexpr const char* open_device_stream = "IMMDevice::Activate(IAudioClient)";
inline constexpr const char* mix_format = "IAudioClient::GetMixFormat";
}  // namespace operation

// A stream that was set up for capture, with the event its layer signals when packets are ready.
struct LoopbackClient {
  std::unique_ptr<platform::LoopbackStream> stream;
  std::shared_ptr<ClockEvent> buffer_event;
  std::uint16_t channels = 2;
};

// Process loopback of `pid`'s tree in `mode`, at 48000 Hz stereo float. The wait for the
// activation is bounded by ACTIVATION_TIMEOUT_MS on `clock`; a completion that comes later
// reaches a handler that is still alive.
AudioResult<LoopbackClient> activate_process_loopback(platform::SoundCapture& sound, host::Clock& clock,
                                                      std::uint32_t pid, std::uint8_t mode);

// Initialises `stream` for shared-mode loopback in `format`, event-driven.
AudioResult<LoopbackClient> init_loopback_client(std::unique_ptr<platform::LoopbackStream> stream,
                                                 const platform::SoundFormat& format);

// Captures into the sink until `stop_flag` is set (by the source, or by the loop itself when a
// packet call fails) or the stream does not start; an end of its own goes to the sink's `ended`.
// Stops the stream on the way out once it was started.
void capture_loop(LoopbackClient& client, AudioSink sink, std::atomic<bool>& stop_flag, host::Clock& clock);

}  // namespace quenlo
