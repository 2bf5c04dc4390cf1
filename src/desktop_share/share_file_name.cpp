#include "desktop_share/share_file_name.hpp"

#include <cstdint>

#include "lib/utf8_text.hpp"

namespace pelora::desktop_share {

namespace {
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view value) {
  if (value.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(value.size() / 4 * 3);
  for (std::size_t i = 0; i < value.size(); i += 4) {
    bool last = i + 4 == value.size();
    std::size_t padding = 0;
    if (last) padding = value[i + 3] == '=' ? (value[i + 2] == '=' ? 2 : 1) : 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4 - padding; ++k) {
      int bits = sextet(value[i + k]);
      if (bits < 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(bits);
    }
    if (padding == 2) {
      if (group & 0xF) return std::nullopt;  // the unused bits of the last character
      out += static_cast<char>(group >> 4);
    } else if (padding == 1) {
      if (group & 0x3) return std::nullopt;
      out += static_cast<char>(group >> 10);
      out += static_cast<char>((group >> 2) & 0xFF);
    } else {
      out += static_cast<char>(group >> 16);
      out += static_cast<char>((group >> 8) & 0xFF);
      out += static_cast<char>(group & 0xFF);
    }
  }
  return out;
}

std::optional<std::string> decode_share_file_name(std::string_view value) {
  auto bytes = decode_base64_strict(value);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace pelora::desktop_share
