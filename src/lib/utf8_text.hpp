#pragma once
// UTF-8 as the program's own code reads and writes it: names from pages, decoded header values.
#include <string>
#include <string_view>

namespace pelora {

bool is_valid_utf8(std::string_view bytes);

// The code points of `bytes`; each ill-formed sequence gives one U+FFFD.
std::u32string decode_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t c);

}  // namespace pelora
