#pragma once
// How the command channel turns a call's request body into what a command reads: the media type
// says JSON arguments or raw bytes, and both are bounded, so that no page can make the program
// hold, parse or walk more than any command could use.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/json.hpp"
#include "host/result.hpp"
#include "host/types.hpp"

namespace host {

// JSON arguments: far above what any command takes, far below what would hold the main thread.
inline constexpr std::size_t max_json_call_body_bytes = std::size_t{16} << 20;
// Raw bodies: above the largest file a command takes (a share takes up to 32 MiB), so that such
// a command answers a file one byte too large itself.
inline constexpr std::size_t max_raw_call_body_bytes = std::size_t{64} << 20;
// Commands copy and convert their arguments recursively; this deep is harmless, far deeper would
// overflow the stack of the thread that does it.
inline constexpr int max_json_call_depth = 128;

struct MediaType {
  std::string type;     // lower case
  std::string subtype;  // lower case
};

// A Content-Type value: type "/" subtype (tokens, any case), then parameters, which are not
// looked at; none when it is not a media type.
std::optional<MediaType> parse_media_type(std::string_view text);

// Whether a body of this Content-Type carries JSON arguments; anything else is raw bytes.
bool is_json_content_type(std::optional<std::string_view> content_type);

// The most bytes worth reading of a body: one more than its limit shows that it is too large.
std::size_t call_body_read_limit(bool json);

// A body whose declared length (its Content-Length, an unsigned decimal) is beyond what its kind
// may hold is refused with the error decode_call_body would give, before a byte of it is read:
// reading it only to count it would hold the main thread for seconds. None when it declares no
// length, or one within the limit (the body read is still bounded then).
std::optional<Error> refuse_by_declared_length(const std::string& command, bool json,
                                               std::optional<std::string_view> content_length);

// The body as the command sees it, or the framework's invalid-argument error for the command.
// An empty JSON body means no arguments.
Result<std::variant<Json, Bytes>> decode_call_body(const std::string& command, bool json, Bytes bytes);

}  // namespace host
