// The sound layer's error type: display texts of every kind, and how failed sound calls map.
#include <gtest/gtest.h>

#include "quenlo/audio_capture_error.hpp"

namespace {

using quenlo::AudioCaptureError;
using platform::SoundFailure;
using platform::SoundFailureKind;

// Pins the exact texts of AudioCaptureError and the way map_sound_failure turns a SoundFailure
// into one. Refusals and missing devices are settled by the failure's kind alone and lose the
// operation, code and system text. The other kinds tried here become a backend error put together
// from all three. The tests walk tables of cases, so a changed wording shows up as one failing
// row.
TEST(AudioCaptureError, DisplayTexts) {
  struct Case {
    AudioCaptureError error;
    const char* text;
  };
  Case cases[] = {
      {AudioCaptureError::invalid_argument("x"), "invalid argument: x"},
      {AudioCaptureError::invalid_state("busy"), "invalid state: busy"},
      {AudioCaptureError::device_not_found(), "device not found"},
      {AudioCaptureError::permission_denied(), "permission denied"},
      {AudioCaptureError::unsupported_os_version(), "unsupported OS version"},
      {AudioCaptureError::device_lost(), "device lost"},
      {AudioCaptureError::backend("a \"quoted\" text."), "backend error: a \"quoted\" text."},
      {AudioCaptureError::unsupported_output_format("s16"), "unsupported output format: s16"},
      {AudioCaptureError::unsupported(), "unsupported"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display_text(), c.text);
}

TEST(MapSoundFailure, RefusalsAndMissingDevicesMapByKindWhateverTheOperation) {
  struct Case {
    SoundFailureKind kind;
    AudioCaptureError::Kind expected;
    const char* text;
  };
  const Case cases[] = {
      {SoundFailureKind::AccessDenied, AudioCaptureError::Kind::PermissionDenied, "permission denied"},
      {SoundFailureKind::DeviceInUse, AudioCaptureError::Kind::PermissionDenied, "permission denied"},
      {SoundFailureKind::ExclusiveModeNotAllowed, AudioCaptureError::Kind::PermissionDenied, "permission denied"},
      {SoundFailureKind::NotFound, AudioCaptureError::Kind::DeviceNotFound, "device not found"},
      // A device that vanished in use is not found, never "lost".
      {SoundFailureKind::DeviceInvalidated, AudioCaptureError::Kind::DeviceNotFound, "device not found"},
  };
  for (const auto& c : cases) {
    // One real call name and one arbitrary word must give the same result, which shows that the
    // operation plays no part for these kinds.
    for (const char* operation : {"IAudioClient::Initialize", "anything"}) {
      auto error = quenlo::map_sound_failure(operation, SoundFailure{c.kind, 0x80070005, "refused"});
      EXPECT_EQ(error.kind(), c.expected);
      EXPECT_EQ(error.display_text(), c.text);
    }
  }
}

// The text reads operation, message, then the code in parentheses as eight hexadecimal digits, so
// 7 becomes 0x00000007. Trailing line ends are trimmed from the message. If it is empty or only
// white space, the code stands alone without parentheses.
TEST(MapSoundFailure, EveryOtherFailureIsABackendErrorWithOperationTextAndCode) {
  struct Case {
    SoundFailure failure;
    const char* text;
  };
  // In the last row, C3 announces a second byte but "(" follows, so C3 alone is replaced and the
  // "(" survives. E2 82 breaks off before its third byte and yields two replacement characters,
  // one for each byte. The valid C3 A9 passes unchanged.
  const Case cases[] = {
      {{SoundFailureKind::Other, 0x88890008, "The requested format is not supported."},
       "backend error: IAudioClient::Initialize: The requested format is not supported. (0x88890008)"},
      // Only the activation turns these into "unsupported OS version".
      {{SoundFailureKind::NotImplemented, 0x80004001, "Not implemented"},
       "backend error: IAudioClient::Initialize: Not implemented (0x80004001)"},
      {{SoundFailureKind::NoInterface, 0x80004002, ""}, "backend error: IAudioClient::Initialize: 0x80004002"},
      {{SoundFailureKind::Other, 0, "Connection refused\r\n"},
       "backend error: IAudioClient::Initialize: Connection refused (0x00000000)"},
      {{SoundFailureKind::Other, 7, " \t\r\n"}, "backend error: IAudioClient::Initialize: 0x00000007"},
      // Bytes that are not UTF-8 cannot reach the page's JSON as they are.
      {{SoundFailureKind::Other, 1, "bad \xC3\x28 \xE2\x82 caf\xC3\xA9"},
       "backend error: IAudioClient::Initialize: bad \xEF\xBF\xBD( \xEF\xBF\xBD\xEF\xBF\xBD caf\xC3\xA9 (0x00000001)"},
  };
  for (const auto& c : cases) {
    auto error = quenlo::map_sound_failure("IAudioClient::Initialize", c.failure);
    EXPECT_EQ(error.kind(), AudioCaptureError::Kind::Backend);
    EXPECT_EQ(error.display_text(), c.text);
  }
}

TEST(MapSoundFailure, ACallThatSucceededWithNothingNamesCodeZero) {
  // The stand-alone failure value carries its own message and code 0, and goes through the same
  // mapping as a real failure.
  auto error = quenlo::map_sound_failure("IMMDevice::Activate(IAudioClient)", quenlo::empty_success_failure());
  EXPECT_EQ(error.display_text(),
            "backend error: IMMDevice::Activate(IAudioClient): the call succeeded but gave nothing back (0x00000000)");
}

}  // namespace
