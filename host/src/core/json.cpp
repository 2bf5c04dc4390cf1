#include "host/json.hpp"

namespace host {

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      constexpr std::size_t shown = 64;
      return "string " + Json(text.size() > shown ? text.substr(0, shown) + "..." : text)
                             .dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error json_wrong_type(const Json& value, std::string_view expected) {
  return Error{"invalid type: " + describe_json_value(value) + ", expected " + std::string(expected)};
}

Error json_wrong_value(const Json& value, std::string_view expected) {
  return Error{"invalid value: " + describe_json_value(value) + ", expected " + std::string(expected)};
}

}  // namespace host
