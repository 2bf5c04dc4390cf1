#pragma once
// The user messages between a web view's shared-buffer channel (UI process) and the receiver
// in the web-process extension. Both sides are built from this one header.
//
// UI process -> page:
//   POST  (t post_id, u slot, u generation, t capacity, t size, s header_json, b with_fd)
//         with_fd: the fd list holds the slot's memfd, to be mapped read-only in place of any
//         older generation. Reply POSTED (b held) once the page's event has been dispatched,
//         or REJECTED (s reason) when the slot is not mapped or the mapping failed.
//   PING  () — reply HELLO.
// page -> UI process (no reply):
//   HELLO   (t instance) when the receiver starts for a page; a new instance means a new process.
//   RELEASE (t post_id) when the page released or dropped the buffer, or its document went away.
namespace host::gtk::shared_buffer_protocol {

inline constexpr const char* POST = "pelora.shared-buffer.post";
inline constexpr const char* POST_TYPE = "(tuuttsb)";
inline constexpr const char* POSTED = "pelora.shared-buffer.posted";
inline constexpr const char* POSTED_TYPE = "(b)";
inline constexpr const char* REJECTED = "pelora.shared-buffer.rejected";
inline constexpr const char* REJECTED_TYPE = "(s)";
inline constexpr const char* PING = "pelora.shared-buffer.ping";
inline constexpr const char* HELLO = "pelora.shared-buffer.hello";
inline constexpr const char* HELLO_TYPE = "(t)";
inline constexpr const char* RELEASE = "pelora.shared-buffer.release";
inline constexpr const char* RELEASE_TYPE = "(t)";

// The file name of the extension module inside the web-extension directory.
inline constexpr const char* EXTENSION_FILE = "libpelora-shared-buffers.so";

}  // namespace host::gtk::shared_buffer_protocol
