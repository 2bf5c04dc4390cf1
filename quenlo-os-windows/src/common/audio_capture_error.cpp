#include "quenlo/audio_capture_error.hpp"

#include <cstdio>

namespace quenlo {

namespace {

// Keeps valid UTF-8 sequences and turns every other byte into U+FFFD, so that a layer's text can
// always be written into the page's JSON.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) length = 2, minimum = 0x80;
    else if ((lead & 0xF0) == 0xE0) length = 3, minimum = 0x800;
    else if ((lead & 0xF8) == 0xF0) length = 4, minimum = 0x10000;
    bool valid = length != 0 && i + length <= text.size();
    std::uint32_t code_point = valid ? lead & (0x7F >> length) : 0;
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code_point = (code_point << 6) | (next & 0x3F);
    }
    valid = valid && code_point >= minimum && code_point <= 0x10FFFF && (code_point < 0xD800 || code_point > 0xDFFF);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string trimmed_end(std::string text) {
  while (!text.empty()) {
    const char last = text.back();
    if (last != '\t' && last != '\n' && last != '\v' && last != '\f' && last != '\r' && last != ' ') break;
    text.pop_back();
  }
  return text;
}

}  // namespace

std::string AudioCaptureError::display_text() const {
  switch (kind_) {
    case Kind::InvalidArgument: return "invalid argument: " + text_;
    case Kind::InvalidState: return "invalid state: " + text_;
    case Kind::DeviceNotFound: return "device not found";
    case Kind::PermissionDenied: return "permission denied";
    case Kind::UnsupportedOsVersion: return "unsupported OS version";
    case Kind::DeviceLost: return "device lost";
    case Kind::Backend: return "backend error: " + text_;
    case Kind::UnsupportedOutputFormat: return "unsupported output format: " + text_;
    case Kind::Unsupported: return "unsupported";
  }
  return "unsupported";
}

std::string sound_failure_text(const platform::SoundFailure& failure) {
  char code[11];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(failure.code));
  std::string message = trimmed_end(valid_utf8(failure.message));
  if (message.empty()) return code;
  return message + " (" + code + ")";
}

AudioCaptureError map_sound_failure(std::string_view operation, platform::SoundFailure failure) {
  using platform::SoundFailureKind;
  switch (failure.kind) {
    case SoundFailureKind::AccessDenied:
    case SoundFailureKind::DeviceInUse:
    case SoundFailureKind::ExclusiveModeNotAllowed:
      return AudioCaptureError::permission_denied();
    // A device that went away while in use is reported as not found, never as lost.
    case SoundFailureKind::NotFound:
    case SoundFailureKind::DeviceInvalidated:
      return AudioCaptureError::device_not_found();
    case SoundFailureKind::NotImplemented:
    case SoundFailureKind::NoInterface:
    case SoundFailureKind::Other:
      break;
  }
  return AudioCaptureError::backend(std::string(operation) + ": " + sound_failure_text(failure));
}

platform::SoundFailure empty_success_failure() {
  return platform::SoundFailure{platform::SoundFailureKind::Other, 0, "the call succeeded but gave nothing back"};
}

}  // namespace quenlo
