#pragma once
// Wildcard patterns as grants and scopes write them, matched against a whole text: "*" any run of
// characters ("/" included), "?" any one character, "[…]" one character of a class ("[!…]"
// negated, "a-z" a range, a "]" right after the opening is a member). Case-sensitive; characters
// are UTF-8 code points. A malformed pattern (a "[" that never closes) matches nothing.
#include <string_view>

namespace host {

bool wildcard_match(std::string_view pattern, std::string_view text);
bool valid_wildcard_pattern(std::string_view pattern);

}  // namespace host
