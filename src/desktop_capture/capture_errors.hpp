#pragma once
// The capture family's error codes, as the web client matches them.
namespace pelora::desktop_capture::errors {
inline constexpr const char* command_forbidden = "desktop_capture_command_forbidden";
inline constexpr const char* native_capture_unsupported = "native_capture_unsupported";
}  // namespace pelora::desktop_capture::errors
