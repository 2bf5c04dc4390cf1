#pragma once
// Text rules shared by the activity list, Steam detection and the process icons: names and paths
// come from the system as bytes, and are compared the way the page and Steam expect.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/utf8_text.hpp"

namespace pelora {

// Each ill-formed UTF-8 sequence becomes U+FFFD; valid text passes unchanged.
std::string lossy_utf8(std::string_view bytes);
// A path as text, for matching and for the page (bad sequences replaced).
std::string path_text(const std::filesystem::path& path);

// Without leading and trailing Unicode White_Space. Bytes that are not valid UTF-8 are kept.
std::string_view trim_white_space(std::string_view text);
bool is_blank(std::string_view text);

// Full Unicode lower-casing (no locale rules), as the system's file names compare.
std::string unicode_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace pelora
