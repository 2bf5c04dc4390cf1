// Content types of served assets. Scripts must arrive as JavaScript: the application page loads
// them as modules, which browsers refuse under any other type.
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "host/asset_protocol.hpp"

namespace host {

namespace {

bool has_prefix(std::span<const std::uint8_t> content, std::size_t at, std::string_view prefix) {
  return content.size() >= at + prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), content.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

bool has_prefix_ignoring_case(std::span<const std::uint8_t> content, std::size_t at, std::string_view prefix) {
  if (content.size() < at + prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(content[at + i]) != prefix[i]) return false;
  return true;
}

bool looks_like_html(std::span<const std::uint8_t> content) {
  std::size_t at = has_prefix(content, 0, "\xEF\xBB\xBF") ? 3 : 0;
  while (at < content.size() && (content[at] == ' ' || content[at] == '\t' || content[at] == '\n' ||
                                 content[at] == '\r' || content[at] == '\f'))
    ++at;
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<!--"}) {
    if (!has_prefix_ignoring_case(content, at, tag)) continue;
    std::size_t next = at + tag.size();
    // A tag name must end there: "<header" is no "<head".
    if (next >= content.size() || content[next] == ' ' || content[next] == '>' || tag == "<!--") return true;
  }
  return false;
}

std::string_view by_signature(std::span<const std::uint8_t> content) {
  using namespace std::string_view_literals;
  if (has_prefix(content, 0, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (has_prefix(content, 0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (has_prefix(content, 0, "GIF87a"sv) || has_prefix(content, 0, "GIF89a"sv)) return "image/gif";
  if (has_prefix(content, 0, "RIFF"sv) && has_prefix(content, 8, "WEBP"sv)) return "image/webp";
  if (has_prefix(content, 4, "ftypavif"sv) || has_prefix(content, 4, "ftypavis"sv)) return "image/avif";
  if (has_prefix(content, 0, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (has_prefix(content, 0, "wOFF"sv)) return "font/woff";
  if (has_prefix(content, 0, "wOF2"sv)) return "font/woff2";
  if (has_prefix(content, 0, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (has_prefix(content, 0, "OTTO"sv)) return "font/otf";
  if (has_prefix(content, 0, "\x00" "asm"sv)) return "application/wasm";
  if (looks_like_html(content)) return "text/html";
  return {};
}

std::string_view by_extension(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types{{
      {"js", "text/javascript"},        {"mjs", "text/javascript"},
      {"css", "text/css"},              {"html", "text/html"},
      {"htm", "text/html"},             {"json", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},         {"ico", "image/x-icon"},
      {"txt", "text/plain"},            {"xml", "application/xml"},
      {"png", "image/png"},             {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},           {"webp", "image/webp"},
      {"avif", "image/avif"},           {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},              {"wasm", "application/wasm"},
      {"map", "application/json"},
  }};
  auto name = path.substr(std::min(path.size(), path.find_last_of("/\\") + 1));
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string extension(name.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [known, type] : types)
    if (known == extension) return type;
  return {};
}

}  // namespace

std::string asset_content_type(std::span<const std::uint8_t> content, std::string_view requested_path,
                               std::string_view served_key) {
  if (auto type = by_signature(content); !type.empty()) return std::string(type);
  if (auto type = by_extension(requested_path); !type.empty()) return std::string(type);
  if (auto type = by_extension(served_key); !type.empty()) return std::string(type);
  return "application/octet-stream";
}

}  // namespace host
