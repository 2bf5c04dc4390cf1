#pragma once
// A command's answer on its way to the page. A JSON value is written with its object keys sorted;
// a record whose keys have an order of their own travels as the JSON text it was written as, and
// is never read back on the way, so that the page finds its keys in that order.
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "host/json.hpp"

namespace host {

class CallAnswer {
 public:
  // Every plain answer: a value, a text, an error string.
  CallAnswer(Json value) : answer_(std::move(value)) {}  // NOLINT: implicit by design
  CallAnswer(const char* text) : answer_(Json(text)) {}  // NOLINT

  // Written out now, its keys in the order they were inserted.
  static CallAnswer ordered(const OrderedJson& value);
  // JSON text as it stands; the caller vouches that it is JSON.
  static CallAnswer json_text(std::string text);

  // The compact JSON text the page reads.
  std::string text() const;
  // The answer as native code reads it (object keys sorted).
  Json value() const;

 private:
  struct Text {
    std::string json;
  };
  explicit CallAnswer(Text text) : answer_(std::move(text)) {}

  std::variant<Json, Text> answer_;
};

// Answers the page: ok with a value, or the error (usually a string).
using CallResponder = std::function<void(bool ok, CallAnswer answer)>;

}  // namespace host
