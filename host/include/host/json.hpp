#pragma once
#include <nlohmann/json.hpp>

#include <string_view>

namespace host {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// JSON text from outside, parsed without exceptions: a discarded value when it is not JSON. The
// parser takes a NUL byte for the end of its input and accepts whatever came before it, but JSON
// text never holds one, so "{…}\0anything" is refused here.
inline Json parse_json_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}
}  // namespace host
