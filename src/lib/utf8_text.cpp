#include "lib/utf8_text.hpp"

#include <cstddef>

namespace pelora {

namespace {
constexpr char32_t replacement = 0xFFFD;

// The well-formed sequence at `i` (its code point and length), or none: the Unicode table of
// well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
struct Decoded {
  char32_t c;
  std::size_t length;  // 0: ill-formed; `skip` bytes make up its maximal subpart
  std::size_t skip;
};

Decoded decode_at(std::string_view bytes, std::size_t i) {
  auto lead = static_cast<unsigned char>(bytes[i]);
  if (lead < 0x80) return {lead, 1, 1};
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  char32_t c = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {replacement, 0, 1};
  }
  std::size_t taken = 1;
  while (taken < length && i + taken < bytes.size()) {
    auto next = static_cast<unsigned char>(bytes[i + taken]);
    bool fits = taken == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!fits) break;
    c = (c << 6) | (next & 0x3F);
    ++taken;
  }
  if (taken != length) return {replacement, 0, taken};
  return {c, length, length};
}
}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto decoded = decode_at(bytes, i);
    if (decoded.length == 0) return false;
    i += decoded.length;
  }
  return true;
}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto decoded = decode_at(bytes, i);
    out.push_back(decoded.c);
    i += decoded.skip;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace pelora
