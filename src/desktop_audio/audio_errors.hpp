#pragma once
// The sound side's error codes and prefixes, as the web client matches them.
namespace pelora::desktop_audio::errors {
// Followed by the sample rate, ":" and the channel count.
inline constexpr const char* audio_format_unsupported = "audio_format_unsupported:";
// Followed by the display text of the sound layer's error.
inline constexpr const char* audio_capture_start_failed = "audio_capture_start_failed:";
inline constexpr const char* audio_capture_ended = "audio_capture_ended";
// The session captures no sound.
inline constexpr const char* audio_capture_unavailable = "audio_capture_unavailable";
// Sound asked for a window whose process is not known.
inline constexpr const char* audio_process_unavailable = "audio_process_unavailable";
}  // namespace pelora::desktop_audio::errors
