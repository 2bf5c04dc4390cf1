/*
 * Turns an untrusted name into one file-name component in two stages. sanitize_download_name works
 * on code points: it shortens, replaces, trims and, where needed, prefixes "_"; numbered_file_name
 * then fits the UTF-8 result into the file system's limit, with or without a number. The second
 * stage expects the output of the first and does not check characters again.
 */
#include "lib/file_names.hpp"

#include <array>

#include "lib/utf8_text.hpp"

namespace pelora {

namespace {
constexpr std::string_view fallback_name = "download";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t units_of(char32_t c) {
#ifdef _WIN32
  return c >= 0x10000 ? 2 : 1;
#else
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
#endif
}

// Compares without regard to ASCII case and expects only the part before the first dot. "com1"
// matches; "com0" and "com10" do not.
bool is_reserved_device_name(std::u32string_view part) {
  std::u32string upper(part);
  for (auto& c : upper)
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  static constexpr std::array<std::u32string_view, 6> plain = {U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$", U"CONOUT$"};
  for (auto name : plain)
    if (upper == name) return true;
  if (upper.size() != 4 || !(upper.starts_with(U"COM") || upper.starts_with(U"LPT"))) return false;
  char32_t digit = upper[3];
  // The superscript digits one, two and three count as port digits too.
  return (digit >= U'1' && digit <= U'9') || digit == U'\u00B9' || digit == U'\u00B2' || digit == U'\u00B3';
}

void strip_trailing_dots_and_spaces(std::u32string& name) {
  while (!name.empty() && (name.back() == U'.' || name.back() == U' ')) name.pop_back();
}

// Works on bytes: in UTF-8 neither "." nor a space can occur inside a longer character.
void strip_trailing_dots_and_spaces(std::string& name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
}

// The longest leading part of `text` that fits `budget` units, ending at a character boundary.
std::string cut_to(std::string_view text, std::size_t budget) {
  std::string out;
  std::size_t used = 0;
  for (char32_t c : decode_utf8(text)) {
    if (used + units_of(c) > budget) break;
    used += units_of(c);
    append_utf8(out, c);
  }
  return out;
}
}  // namespace

char32_t sanitize_file_name_chars(char32_t c) {
  bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  bool direction = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  bool reserved = c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' || c == U'>' || c == U'?' ||
                  c == U'\\' || c == U'|';
  return control || direction || reserved ? U'_' : c;
}

std::size_t file_name_units(std::string_view name) {
  std::size_t units = 0;
  for (char32_t c : decode_utf8(name)) units += units_of(c);
  return units;
}

std::string sanitize_download_name(std::optional<std::string_view> name) {
  std::u32string chars = decode_utf8(name.value_or(fallback_name));
  // Shortened before the trimming below, so that a space or dot left at the end by the cut is
  // removed as well.
  if (chars.size() > MAX_FILE_NAME_CHARS) chars.resize(MAX_FILE_NAME_CHARS);
  for (auto& c : chars) c = sanitize_file_name_chars(c);

  // Control characters are "_" by now, so a leading tab stays as "_", while spaces and no-break
  // spaces go.
  std::size_t begin = 0, end = chars.size();
  while (begin < end && is_white_space(chars[begin])) ++begin;
  while (end > begin && is_white_space(chars[end - 1])) --end;
  chars = chars.substr(begin, end - begin);
  strip_trailing_dots_and_spaces(chars);

  // A name such as "..." or one of spaces only has nothing left here.
  if (chars.empty()) return std::string(fallback_name);
  bool underscore = chars.front() == U'.';
  if (!underscore) {
    // For "con.tar.gz" the part tested is "con", giving "_con.tar.gz"; without a dot, npos makes
    // substr take the whole name.
    auto dot = chars.find(U'.');
    underscore = is_reserved_device_name(std::u32string_view(chars).substr(0, dot));
  }
  std::string out = underscore ? "_" : "";
  for (char32_t c : chars) append_utf8(out, c);
  // 180 code points can be up to 720 bytes of UTF-8, so the limit in units still has to be
  // applied.
  return numbered_file_name(out, std::nullopt);
}

std::string numbered_file_name(std::string_view sanitized, std::optional<std::uint64_t> n) {
  std::string suffix = n ? " (" + std::to_string(*n) + ")" : "";
  std::string_view stem = sanitized, extension;
  auto dot = sanitized.rfind('.');
  // A dot in first place starts no extension, or the stem would be empty.
  if (dot != std::string_view::npos && dot != 0) {
    stem = sanitized.substr(0, dot);
    extension = sanitized.substr(dot);
  }
  // The longest character is 4 units: the part before the extension keeps at least one.
  if (!extension.empty() && file_name_units(extension) + suffix.size() + 4 > MAX_FILE_NAME_UNITS) {
    stem = sanitized;
    extension = {};
  }
  // Cannot wrap below zero: a kept extension leaves at least 4 units, and the longest suffix is
  // 23. For 176 "é" plus ".txt" and n = 1 on Linux, 255 - 4 - 4 = 247 bytes remain, so 123 "é"
  // (246 bytes) are kept.
  std::size_t budget = MAX_FILE_NAME_UNITS - suffix.size() - file_name_units(extension);
  std::string out(stem);
  if (file_name_units(stem) > budget) {
    out = cut_to(stem, budget);
    // The cut end is the name's end: it must not end in a dot or a space either.
    if (extension.empty() && suffix.empty()) strip_trailing_dots_and_spaces(out);
  }
  return out + suffix + std::string(extension);
}

}  // namespace pelora
