#pragma once
// Names from outside (what a page proposes for a download, the name sent with a shared file)
// made into one safe file-name component. The result is never empty, holds no path separator,
// reserved, control or text-direction character, has no trailing dot or space, never starts with
// a dot, is never a reserved device name, and fits the file system's limit for one name.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelora {

// How many leading characters (code points) of a name are kept.
inline constexpr std::size_t MAX_FILE_NAME_CHARS = 180;

// The file system's limit for one name: bytes of UTF-8 on Linux, UTF-16 units on Windows.
inline constexpr std::size_t MAX_FILE_NAME_UNITS = 255;

// `name` is UTF-8 (anything ill-formed in it counts as U+FFFD); absent means no usable name.
std::string sanitize_download_name(std::optional<std::string_view> name);

// The per-character rule: the characters a file name may not hold become "_".
char32_t sanitize_file_name_chars(char32_t c);

// A sanitised name with " (n)" before its extension (after its last "." that is not its first
// character), or without a number. The part before the extension is cut, at a character
// boundary, so that the whole name fits MAX_FILE_NAME_UNITS; an extension too long to leave
// room for any of it is cut with the rest instead of kept.
std::string numbered_file_name(std::string_view sanitized, std::optional<std::uint64_t> n);

// How long `name` is in the file system's units.
std::size_t file_name_units(std::string_view name);

}  // namespace pelora
