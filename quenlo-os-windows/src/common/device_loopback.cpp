#include "quenlo/device_loopback.hpp"

#include <utility>

namespace quenlo {

AudioResult<std::unique_ptr<platform::RenderDevice>> find_render_device(platform::RenderDevices& devices,
                                                                       const std::optional<std::string>& name) {
  if (!name) {
    auto device = devices.default_output();
    if (!device || !*device) return AudioCaptureError::device_not_found();
    return std::move(*device);
  }
  auto outputs = devices.active_outputs();
  if (!outputs) return map_sound_failure(operation::list_devices, std::move(outputs).error());
  for (auto& device : *outputs) {
    if (!device) continue;
    if (device_friendly_name(*device) == *name) return std::move(device);
  }
  return AudioCaptureError::device_not_found();
}

std::optional<std::string> device_friendly_name(platform::RenderDevice& device) {
  auto name = device.friendly_name();
  if (!name || name->empty()) return std::nullopt;
  return name;
}

AudioResult<AudioFormat> check_mix_format(const std::optional<platform::SoundFormat>& format) {
  using platform::SoundFormat;
  if (!format) return AudioCaptureError::backend("GetMixFormat returned null format");
  const bool ieee_float = format->format_tag == SoundFormat::tag_ieee_float ||
                          (format->format_tag == SoundFormat::tag_extensible && format->extension_size > 21 &&
                           format->float_sub_format);
  if (!ieee_float) {
    return AudioCaptureError::backend("unsupported mix format (not IEEE float): tag=" +
                                      std::to_string(format->format_tag) +
                                      " bits=" + std::to_string(format->bits_per_sample));
  }
  return AudioFormat{format->sample_rate, format->channels};
}

AudioResult<LoopbackClient> device_loopback_client(platform::SoundCapture& sound,
                                                   const std::optional<std::string>& device_name) {
  auto devices = sound.open_render_devices();
  if (!devices) return map_sound_failure(operation::open_devices, std::move(devices).error());
  if (!*devices) return map_sound_failure(operation::open_devices, empty_success_failure());

  auto device = find_render_device(**devices, device_name);
  if (!device) return std::move(device).error();

  auto stream = (*device)->open_loopback();
  if (!stream) return map_sound_failure(operation::open_device_stream, std::move(stream).error());
  if (!*stream) return map_sound_failure(operation::open_device_stream, empty_success_failure());

  auto mix = (*stream)->mix_format();
  if (!mix) return map_sound_failure(operation::mix_format, std::move(mix).error());
  auto checked = check_mix_format(*mix);
  if (!checked) return std::move(checked).error();

  return init_loopback_client(std::move(*stream), **mix);
}

AudioFormat device_loopback_format(platform::SoundCapture& sound, const std::optional<std::string>& device_name) {
  const AudioFormat fallback{48000, 2};
  auto scope = sound.enter_thread();
  auto devices = sound.open_render_devices();
  if (!devices || !*devices) return fallback;
  auto device = find_render_device(**devices, device_name);
  if (!device) return fallback;
  auto stream = (*device)->open_loopback();
  if (!stream || !*stream) return fallback;
  auto mix = (*stream)->mix_format();
  if (!mix || !*mix) return fallback;
  return AudioFormat{(*mix)->sample_rate, (*mix)->channels};
}

}  // namespace quenlo
