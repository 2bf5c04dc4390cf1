#include "host/wildcard.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace host {

namespace {

// Code points of UTF-8 text. A byte that starts no valid sequence stands for itself, mapped above
// the Unicode range so that it never equals a real character.
std::vector<std::uint32_t> code_points(std::string_view text) {
  std::vector<std::uint32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    std::uint32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      value = (value << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) valid = false;
    if (!valid) {
      out.push_back(0x110000u + lead);
      ++i;
      continue;
    }
    out.push_back(value);
    i += length;
  }
  return out;
}

struct Token {
  enum class Kind { Literal, AnyOne, AnyRun, Class } kind;
  std::uint32_t literal = 0;
  bool negated = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // inclusive

  bool matches(std::uint32_t c) const {
    switch (kind) {
      case Kind::Literal: return c == literal;
      case Kind::AnyOne: return true;
      case Kind::AnyRun: return true;
      case Kind::Class: {
        bool in = false;
        for (auto [low, high] : ranges)
          if (c >= low && c <= high) in = true;
        return in != negated;
      }
    }
    return false;
  }
};

std::optional<std::vector<Token>> compile(std::string_view pattern) {
  auto chars = code_points(pattern);
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    auto c = chars[i];
    if (c == '*') {
      if (tokens.empty() || tokens.back().kind != Token::Kind::AnyRun) tokens.push_back({Token::Kind::AnyRun});
    } else if (c == '?') {
      tokens.push_back({Token::Kind::AnyOne});
    } else if (c == '[') {
      Token token{Token::Kind::Class};
      std::size_t j = i + 1;
      if (j < chars.size() && chars[j] == '!') {
        token.negated = true;
        ++j;
      }
      bool first = true;
      for (; j < chars.size() && (first || chars[j] != ']'); ++j, first = false) {
        if (j + 2 < chars.size() && chars[j + 1] == '-' && chars[j + 2] != ']') {
          token.ranges.emplace_back(chars[j], chars[j + 2]);
          j += 2;
        } else {
          token.ranges.emplace_back(chars[j], chars[j]);
        }
      }
      if (j >= chars.size()) return std::nullopt;  // no closing "]"
      tokens.push_back(std::move(token));
      i = j;
    } else {
      tokens.push_back({Token::Kind::Literal, c});
    }
  }
  return tokens;
}

}  // namespace

bool valid_wildcard_pattern(std::string_view pattern) { return compile(pattern).has_value(); }

bool wildcard_match(std::string_view pattern, std::string_view text) {
  auto tokens = compile(pattern);
  if (!tokens) return false;
  auto chars = code_points(text);
  // One resumption point suffices: a later "*" can absorb anything an earlier one could, so the
  // match never backtracks past the most recent "*" and stays O(pattern × text).
  std::size_t t = 0, c = 0;
  std::optional<std::size_t> star_token;
  std::size_t star_char = 0;
  while (c < chars.size()) {
    if (t < tokens->size() && (*tokens)[t].kind == Token::Kind::AnyRun) {
      star_token = t++;
      star_char = c;
    } else if (t < tokens->size() && (*tokens)[t].matches(chars[c])) {
      ++t;
      ++c;
    } else if (star_token) {
      t = *star_token + 1;
      c = ++star_char;
    } else {
      return false;
    }
  }
  while (t < tokens->size() && (*tokens)[t].kind == Token::Kind::AnyRun) ++t;
  return t == tokens->size();
}

}  // namespace host
