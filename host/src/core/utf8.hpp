#pragma once
// Text from outside (request paths, page files) made valid UTF-8.
#include <string>
#include <string_view>

namespace host {

// Each maximal ill-formed subsequence becomes one U+FFFD; valid sequences pass unchanged.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace host
