#pragma once
// The shared file's name as the page sends it: standard base64 of its UTF-8 bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelora::desktop_share {

inline constexpr std::size_t MAX_SHARE_NAME_HEADER_BYTES = 2048;

// Strict standard base64: the alphabet A-Z a-z 0-9 + /, "=" padding to a multiple of four, no
// other character (no white space), the unused bits of the last character zero. None when
// `value` is not such text.
std::optional<std::string> decode_base64_strict(std::string_view value);

// The decoded name, none unless it is strict base64 of valid UTF-8. (The length of the header
// value is the command's check.)
std::optional<std::string> decode_share_file_name(std::string_view value);

}  // namespace pelora::desktop_share
