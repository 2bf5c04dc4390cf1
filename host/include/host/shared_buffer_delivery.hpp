#pragma once
// What every backend's shared-buffer delivery has in common: the codes its failures begin with,
// how many buffers of one kind a page may hold, and the outcome callback of a post.
//
// A failure reads "<code>:<what happened>", the code being one of the delivery codes the capture
// commands answer with: they give the page the code alone and keep what happened for the log.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/result.hpp"
#include "host/types.hpp"
#include "host/unique_function.hpp"

namespace host {

namespace shared_buffer_codes {
inline constexpr const char* environment_unavailable = "shared_buffer_environment_unavailable";
inline constexpr const char* create_failed = "shared_buffer_create_failed";
inline constexpr const char* map_failed = "shared_buffer_map_failed";
inline constexpr const char* webview_unavailable = "shared_buffer_webview_unavailable";
inline constexpr const char* post_failed = "shared_buffer_post_failed";
// No outcome will come: the post was dropped unrun (its web view is gone), or the page's
// receiver has stopped answering. Either reads as a post whose outcome did not come in time.
inline constexpr const char* dispatch_timeout = "shared_buffer_dispatch_timeout";
}  // namespace shared_buffer_codes

// A page keeps up to two received buffers of a kind unclaimed plus the one it works on, for video
// frames and sound chunks alike; one kind never takes the buffers another needs.
inline constexpr std::size_t SHARED_BUFFER_SLOTS_PER_KIND = 3;

inline Error shared_buffer_error(const char* code, std::string_view what) {
  return Error{std::string(code) + ":" + std::string(what)};
}

// The failure of a post that no web view will ever take.
inline Error shared_buffer_dropped(std::string_view what) {
  return shared_buffer_error(shared_buffer_codes::dispatch_timeout, what);
}

// The failure of a post while the page holds every buffer of the post's kind.
inline Error shared_buffers_exhausted(std::string_view kind, std::size_t held) {
  return shared_buffer_error(shared_buffer_codes::create_failed,
                             "the page still holds all " + std::to_string(held) + " shared buffers of kind \"" +
                                 std::string(kind) + "\"");
}

// The failure of a post while every buffer of the post's kind is still on its way: the page's
// process has not yet taken a copy of any of them (what the page keeps afterwards is its own).
inline Error shared_buffers_in_flight(std::string_view kind, std::size_t count) {
  return shared_buffer_error(shared_buffer_codes::create_failed,
                             "all " + std::to_string(count) + " shared buffers of kind \"" + std::string(kind) +
                                 "\" are still on their way to the page");
}

// The header's "kind" text ("" when it has none), by which buffers are counted; none when the
// header is not a JSON object.
std::optional<std::string> shared_buffer_kind(std::string_view header_json);

// The bytes of one post and a share of whatever keeps them: the backend only reads them and lets
// go of its share once they are copied out, so a caller may fill that memory again when its own
// share is the last one (a capture hands over its frame's own buffer, with no copy of its own).
class SharedBufferPayload {
 public:
  SharedBufferPayload() = default;
  SharedBufferPayload(std::shared_ptr<const Bytes> bytes)  // NOLINT: a vector is the common payload
      : bytes_(bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>()),
        owner_(std::move(bytes)) {}
  SharedBufferPayload(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : bytes_(bytes), owner_(std::move(owner)) {}

  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // Lets go of the bytes.
  void reset() {
    bytes_ = {};
    owner_.reset();
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::shared_ptr<const void> owner_;
};

// Runs once, on the main thread, with the outcome of one post: success once the buffer is on
// its way to the page, or the failure. It may run before the post call returns.
using SharedBufferPosted = UniqueFunction<void(Result<void>)>;

}  // namespace host
