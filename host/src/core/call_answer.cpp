#include "host/call_answer.hpp"

namespace host {

CallAnswer CallAnswer::ordered(const OrderedJson& value) {
  return CallAnswer(Text{value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)});
}

CallAnswer CallAnswer::json_text(std::string text) { return CallAnswer(Text{std::move(text)}); }

std::string CallAnswer::text() const {
  if (const auto* text = std::get_if<Text>(&answer_)) return text->json;
  // An invalid byte in a text becomes U+FFFD rather than losing the whole answer.
  return std::get<Json>(answer_).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json CallAnswer::value() const {
  if (const auto* text = std::get_if<Text>(&answer_)) return parse_json_text(text->json);
  return std::get<Json>(answer_);
}

}  // namespace host
