#include "host/call_body.hpp"

#include <algorithm>
#include <cstdint>

namespace host {

namespace {

// The characters of an HTTP token.
bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// Leading tokens of `text` from `at`; moves `at` past them.
std::string_view take_token(std::string_view text, std::size_t& at) {
  std::size_t start = at;
  while (at < text.size() && token_char(text[at])) ++at;
  return text.substr(start, at - start);
}

Error invalid_body(const std::string& command, const std::string& what) {
  return Error{"invalid args for command `" + command + "`: " + what};
}

Error too_large(const std::string& command, std::size_t limit) {
  return invalid_body(command, "the body is larger than " + std::to_string(limit) + " bytes");
}

}  // namespace

std::optional<MediaType> parse_media_type(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && blank(text[at])) ++at;
  auto type = take_token(text, at);
  if (type.empty() || at >= text.size() || text[at] != '/') return std::nullopt;
  ++at;
  auto subtype = take_token(text, at);
  if (subtype.empty()) return std::nullopt;
  while (at < text.size() && blank(text[at])) ++at;
  // Parameters (a charset, say) do not change what the body is.
  if (at < text.size() && text[at] != ';') return std::nullopt;
  return MediaType{lower(type), lower(subtype)};
}

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  auto media = parse_media_type(*content_type);
  return media && media->type == "application" && media->subtype == "json";
}

std::size_t call_body_read_limit(bool json) {
  return (json ? max_json_call_body_bytes : max_raw_call_body_bytes) + 1;
}

std::optional<Error> refuse_by_declared_length(const std::string& command, bool json,
                                               std::optional<std::string_view> content_length) {
  if (!content_length) return std::nullopt;
  std::string_view digits = *content_length;
  while (!digits.empty() && blank(digits.front())) digits.remove_prefix(1);
  while (!digits.empty() && blank(digits.back())) digits.remove_suffix(1);
  if (digits.empty()) return std::nullopt;
  const std::size_t limit = json ? max_json_call_body_bytes : max_raw_call_body_bytes;
  std::uint64_t declared = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;  // not a length: the read's own bound decides
    if (declared > limit) break;                  // already too large; no overflow past here
    declared = declared * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (declared <= limit) return std::nullopt;
  return too_large(command, limit);
}

Result<std::variant<Json, Bytes>> decode_call_body(const std::string& command, bool json, Bytes bytes) {
  std::size_t limit = json ? max_json_call_body_bytes : max_raw_call_body_bytes;
  if (bytes.size() > limit) return too_large(command, limit);
  if (!json) return std::variant<Json, Bytes>(std::move(bytes));
  if (bytes.empty()) return std::variant<Json, Bytes>(Json::object());

  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The parser itself keeps no call stack per level; what is built from it later does, so a
  // value nested too deep is dropped while it is read and the call refused.
  bool too_deep = false;
  auto bound = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= max_json_call_depth) {
      too_deep = true;
      return false;
    }
    return !too_deep;
  };
  Json parsed = text.find('\0') == std::string_view::npos ? Json::parse(text, bound, false)
                                                          : Json(Json::value_t::discarded);
  if (too_deep)
    return invalid_body(command, "the arguments are nested deeper than " + std::to_string(max_json_call_depth) + " levels");
  if (parsed.is_discarded()) return invalid_body(command, "the body is not JSON");
  return std::variant<Json, Bytes>(std::move(parsed));
}

}  // namespace host
