#pragma once
// The capture family's error codes, as the web client matches them.
namespace pelora::desktop_capture::errors {
inline constexpr const char* command_forbidden = "desktop_capture_command_forbidden";
inline constexpr const char* native_capture_unsupported = "native_capture_unsupported";

// The picker's sources and their re-check.
inline constexpr const char* source_unavailable = "source_unavailable";
inline constexpr const char* source_identity_changed = "source_identity_changed";
inline constexpr const char* audio_process_unavailable = "audio_process_unavailable";

// Previews.
inline constexpr const char* preview_busy = "preview_busy";
inline constexpr const char* preview_unavailable = "preview_unavailable";
inline constexpr const char* preview_encode_failed = "preview_encode_failed";

// The capture session.
inline constexpr const char* capture_profile_invalid = "capture_profile_invalid";
inline constexpr const char* native_bridge_unavailable = "native_bridge_unavailable";
inline constexpr const char* capture_already_active = "capture_already_active";
inline constexpr const char* capture_session_unavailable = "capture_session_unavailable";
inline constexpr const char* audio_capture_unavailable = "audio_capture_unavailable";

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

// Deliveries through shared buffers.
// Followed directly by the framework's text.
inline constexpr const char* shared_buffer_dispatch_failed = "shared_buffer_dispatch_failed:";
inline constexpr const char* shared_buffer_dispatch_timeout = "shared_buffer_dispatch_timeout";
inline constexpr const char* shared_buffer_environment_unavailable = "shared_buffer_environment_unavailable";
inline constexpr const char* shared_buffer_create_failed = "shared_buffer_create_failed";
inline constexpr const char* shared_buffer_map_failed = "shared_buffer_map_failed";
inline constexpr const char* shared_buffer_webview_unavailable = "shared_buffer_webview_unavailable";
inline constexpr const char* shared_buffer_post_failed = "shared_buffer_post_failed";
}  // namespace pelora::desktop_capture::errors
