#pragma once
// What capture this system offers, by its build number alone.
#include <cstdint>
#include <optional>

#include "desktop_capture/capture_records.hpp"

namespace pelora::desktop_capture {

inline constexpr std::uint32_t MIN_NATIVE_CAPTURE_BUILD = 18362;
inline constexpr std::uint32_t MIN_SYSTEM_AUDIO_BUILD = 20348;

inline constexpr const char* windows_version_unsupported = "windows_version_unsupported";

// `build` is the version query's answer, none when it failed.
DesktopCaptureCapabilities probe_capture_capabilities(std::optional<std::uint32_t> build);

inline bool native_capture_supported(std::optional<std::uint32_t> build) {
  return build && *build >= MIN_NATIVE_CAPTURE_BUILD;
}
inline bool system_audio_supported(std::optional<std::uint32_t> build) {
  return build && *build >= MIN_SYSTEM_AUDIO_BUILD;
}

}  // namespace pelora::desktop_capture
