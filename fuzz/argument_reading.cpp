// Command arguments come from pages. Whatever the JSON, reading it as one of the types commands
// take either refuses it with a reading error or gives a value that is the same JSON value again:
// nothing is narrowed, rounded or taken from another type.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "host/json.hpp"
#include "host/types.hpp"

namespace {

using host::Json;

template <typename T>
void check_reading(const Json& value) {
  auto read = host::read_json<T>(value);
  if (!read) {
    const auto& message = read.message();
    FUZZ_CHECK(message.starts_with("invalid type: ") || message.starts_with("invalid value: "));
    return;
  }
  FUZZ_CHECK(Json(*read) == value);
}

void check_every_type(const Json& value) {
  check_reading<std::uint8_t>(value);
  check_reading<std::uint32_t>(value);
  check_reading<std::uint64_t>(value);
  check_reading<std::int32_t>(value);
  check_reading<std::int64_t>(value);
  check_reading<bool>(value);
  check_reading<std::string>(value);
  check_reading<host::Bytes>(value);
  check_reading<std::vector<std::int32_t>>(value);
  check_reading<std::vector<std::string>>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json value = host::parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (value.is_discarded()) return 0;
  check_every_type(value);
  // Commands read the members of their argument object.
  if (value.is_object())
    for (const auto& [key, member] : value.items()) check_every_type(member);
  return 0;
}
