#pragma once
// The one error type of the sound capture layer. Its display text is what the page finally reads
// behind "audio_capture_start_failed:".
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sound_capture.hpp"

namespace quenlo {

class AudioCaptureError {
 public:
  enum class Kind {
    InvalidArgument,
    InvalidState,
    DeviceNotFound,
    PermissionDenied,
    UnsupportedOsVersion,
    DeviceLost,
    Backend,
    UnsupportedOutputFormat,
    Unsupported,
  };

  static AudioCaptureError invalid_argument(std::string text) { return {Kind::InvalidArgument, std::move(text)}; }
  static AudioCaptureError invalid_state(std::string text) { return {Kind::InvalidState, std::move(text)}; }
  static AudioCaptureError device_not_found() { return {Kind::DeviceNotFound, {}}; }
  static AudioCaptureError permission_denied() { return {Kind::PermissionDenied, {}}; }
  static AudioCaptureError unsupported_os_version() { return {Kind::UnsupportedOsVersion, {}}; }
  static AudioCaptureError device_lost() { return {Kind::DeviceLost, {}}; }
  static AudioCaptureError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  static AudioCaptureError unsupported_output_format(std::string text) {
    return {Kind::UnsupportedOutputFormat, std::move(text)};
  }
  static AudioCaptureError unsupported() { return {Kind::Unsupported, {}}; }

  Kind kind() const { return kind_; }
  // The carried text; empty for the kinds that carry none.
  const std::string& text() const { return text_; }
  std::string display_text() const;

  // Moved, never shared: each error has one owner on its way to the page.
  AudioCaptureError(AudioCaptureError&&) noexcept = default;
  AudioCaptureError& operator=(AudioCaptureError&&) noexcept = default;
  AudioCaptureError(const AudioCaptureError&) = delete;
  AudioCaptureError& operator=(const AudioCaptureError&) = delete;

 private:
  AudioCaptureError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

template <typename T>
using AudioResult = platform::Expected<T, AudioCaptureError>;

// "<message> (0xXXXXXXXX)", or the code alone when the layer gave no text. The message loses its
// trailing white space, and bytes that are not UTF-8 become U+FFFD.
std::string sound_failure_text(const platform::SoundFailure& failure);

// A failed sound call as the layer's caller reports it: refusals and missing devices by kind, any
// other failure as a backend error naming the operation, the layer's text and its code.
AudioCaptureError map_sound_failure(std::string_view operation, platform::SoundFailure failure);

// What a sound call that succeeded without giving back what it promised is reported as.
platform::SoundFailure empty_success_failure();

}  // namespace quenlo
