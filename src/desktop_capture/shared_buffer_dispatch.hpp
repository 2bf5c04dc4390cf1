#pragma once
// Hands one video frame or sound chunk to the calling window's page as a buffer of its own, with
// a JSON header as the buffer's data. The post runs on the main thread, where every web-view call
// is made; its outcome is awaited on the blocking pool, at most SHARED_BUFFER_REPLY_TIMEOUT_SECS,
// and nothing else waits for it.
#include <cstdint>
#include <memory>
#include <string>

#include "desktop_capture/capture_records.hpp"
#include "host/app.hpp"
#include "host/json.hpp"
#include "host/result.hpp"
#include "host/unique_function.hpp"
#include "host/window.hpp"

namespace pelora::desktop_capture {

inline constexpr int SHARED_BUFFER_REPLY_TIMEOUT_SECS = 5;

inline constexpr const char* VIDEO_FRAME_KIND = "pelora.desktop-capture.video-frame";

// The header as the page reads it: compact, members in ascending byte order of their keys
// (`host::Json` keeps its keys sorted whatever the order of insertion).
std::string encode_payload_header(const host::Json& header);

// The header of a video frame of the session `capture_session_id`.
std::string video_frame_header(const std::string& capture_session_id, const DesktopCaptureFrameInfo& frame);

// Learns the outcome of one delivery, once, on whichever thread has it.
using SharedBufferDelivered = host::UniqueFunction<void(host::Result<void>)>;

// Hands the post to the main thread and the wait for its outcome to the blocking pool, and
// returns at once. `delivered` hears success once the page has the buffer, otherwise a delivery
// code ("shared_buffer_…"). A failed delivery loses its payload.
void dispatch_shared_buffer(const host::AppHandle& app, const host::Window& window, std::string header,
                            host::SharedBufferPayload payload, SharedBufferDelivered delivered);

// A post's outcome as the page hears it: the code alone of the window's failure, whose text
// goes to the log.
host::Result<void> delivery_outcome(host::Result<void> posted);

}  // namespace pelora::desktop_capture
