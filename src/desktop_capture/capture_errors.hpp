#pragma once
// The capture family's error codes, as the web client matches them.
namespace pelora::desktop_capture::errors {
inline constexpr const char* command_forbidden = "desktop_capture_command_forbidden";
inline constexpr const char* native_capture_unsupported = "native_capture_unsupported";

// Answers of the frame queue.
inline constexpr const char* capture_frame_timeout = "capture_frame_timeout";
inline constexpr const char* capture_ended = "capture_ended";

// Failures of the frame handler; each ends the capture.
inline constexpr const char* capture_frame_empty = "capture_frame_empty";
inline constexpr const char* capture_frame_invalid = "capture_frame_invalid";
// Followed directly by the screen-capture layer's own text.
inline constexpr const char* capture_frame_map_failed = "capture_frame_map_failed:";
// Followed directly by the screen-capture layer's own text.
inline constexpr const char* capture_start_failed = "capture_start_failed:";
inline constexpr const char* capture_stop_failed = "capture_stop_failed:";
}  // namespace pelora::desktop_capture::errors
