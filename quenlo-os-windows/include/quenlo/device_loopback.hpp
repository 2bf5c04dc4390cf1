#pragma once
// Device loopback: everything one output device plays, in the device's own mix format. A system
// source built without exclude_self takes this path.
#include <memory>
#include <optional>
#include <string>

#include "platform/sound_capture.hpp"
#include "quenlo/audio_capture_error.hpp"
#include "quenlo/audio_source.hpp"
#include "quenlo/loopback_capture.hpp"

namespace quenlo {

// The device whose friendly name equals `name` byte for byte (case, spaces and accents count), or
// the default output without a name; DeviceNotFound when there is none.
AudioResult<std::unique_ptr<platform::RenderDevice>> find_render_device(platform::RenderDevices& devices,
                                                                       const std::optional<std::string>& name);

// The device's friendly name; an empty one counts as none.
std::optional<std::string> device_friendly_name(platform::RenderDevice& device);

// Accepts IEEE float mix formats only (plain, or extensible with a float sub-format); the bit
// depth plays no part.
AudioResult<AudioFormat> check_mix_format(const std::optional<platform::SoundFormat>& format);

// The capture thread's set-up for device loopback, in place of the process-loopback activation.
AudioResult<LoopbackClient> device_loopback_client(platform::SoundCapture& sound,
                                                   const std::optional<std::string>& device_name);

// The format a device-loopback source reports from construction on: the device's mix format,
// unchecked, or 48000 Hz stereo when anything on the way fails.
AudioFormat device_loopback_format(platform::SoundCapture& sound, const std::optional<std::string>& device_name);

}  // namespace quenlo
