#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/result.hpp"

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

// How a value that does not fit is named in a reading error ("integer `-1`", "string \"x\"").
// Long strings are cut: the message goes back to the page, which already has the whole text.
std::string describe_json_value(const Json& value);
Error json_wrong_type(const Json& value, std::string_view expected);
Error json_wrong_value(const Json& value, std::string_view expected);

namespace detail {
template <typename T>
inline constexpr bool is_vector = false;
template <typename T, typename A>
inline constexpr bool is_vector<std::vector<T, A>> = true;
template <typename T>
inline constexpr bool is_optional = false;
template <typename T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <typename T>
std::string integer_name() {
  return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
}
}  // namespace detail

// Reads outside JSON as T without silent conversions: a number must be a JSON integer (written
// without a fraction or an exponent) within T's range, a string a string, a boolean a boolean,
// a sequence is read element by element. Other types use their own from_json.
template <typename T>
Result<T> read_json(const Json& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return json_wrong_type(value, "a boolean");
    return value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // Values built in memory may hold non-negative integers as signed ones.
    if (value.is_number_unsigned()) {
      auto number = value.get<std::uint64_t>();
      if (!std::in_range<T>(number)) return json_wrong_value(value, detail::integer_name<T>());
      return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
      auto number = value.get<std::int64_t>();
      if (!std::in_range<T>(number)) return json_wrong_value(value, detail::integer_name<T>());
      return static_cast<T>(number);
    }
    return json_wrong_type(value, detail::integer_name<T>());
  } else if constexpr (std::is_floating_point_v<T>) {
    const char* name = sizeof(T) == sizeof(float) ? "f32" : "f64";
    if (!value.is_number()) return json_wrong_type(value, name);
    auto number = value.get<double>();
    if (number > std::numeric_limits<T>::max() || number < std::numeric_limits<T>::lowest())
      return json_wrong_value(value, name);
    return static_cast<T>(number);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return json_wrong_type(value, "a string");
    return value.get<std::string>();
  } else if constexpr (detail::is_vector<T>) {
    if (!value.is_array()) return json_wrong_type(value, "a sequence");
    T out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto read = read_json<typename T::value_type>(element);
      if (!read) return read.error();
      out.push_back(std::move(*read));
    }
    return out;
  } else if constexpr (detail::is_optional<T>) {
    if (value.is_null()) return T();
    auto read = read_json<typename T::value_type>(value);
    if (!read) return read.error();
    return T(std::move(*read));
  } else {
    try {
      return value.get<T>();
    } catch (const std::exception& e) {
      return Error{e.what()};
    }
  }
}

}  // namespace host
