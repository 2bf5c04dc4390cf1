#pragma once
// Texts that X clients wrote into their window properties, turned into valid UTF-8.
#include <string>
#include <string_view>

namespace platform::x11 {

// Every byte sequence that is not UTF-8 (stray continuation bytes, overlong forms, surrogates,
// truncated sequences) becomes U+FFFD; the rest passes unchanged.
std::string valid_utf8(std::string_view bytes);

// ISO 8859-1 (the STRING property type) as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace platform::x11
