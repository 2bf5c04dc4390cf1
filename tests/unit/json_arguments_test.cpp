// Outside JSON read as the program's types: nothing is narrowed, rounded or taken from another type.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/types.hpp"

namespace {

using host::Json;

// "=N" for the value read, "value" or "type" for the kind of refusal.
template <typename T>
std::string outcome(const Json& value) {
  auto read = host::read_json<T>(value);
  if (read) return "=" + std::to_string(*read);
  if (read.message().starts_with("invalid value: ")) return "value";
  if (read.message().starts_with("invalid type: ")) return "type";
  return read.message();
}

TEST(ReadJson, EveryIntegerTypeCommandsReadTakesOnlyIntegersInItsRange) {
  struct Row {
    const char* json;
    const char* u8;
    const char* u32;
    const char* u64;
    const char* i32;
  } rows[] = {
      {"0", "=0", "=0", "=0", "=0"},
      {"255", "=255", "=255", "=255", "=255"},
      {"256", "value", "=256", "=256", "=256"},
      {"-1", "value", "value", "value", "=-1"},
      {"2147483648", "value", "=2147483648", "=2147483648", "value"},
      {"-2147483648", "value", "value", "value", "=-2147483648"},
      {"-2147483649", "value", "value", "value", "value"},
      {"4294967295", "value", "=4294967295", "=4294967295", "value"},
      {"4294967297", "value", "value", "=4294967297", "value"},
      {"18446744073709551615", "value", "value", "=18446744073709551615", "value"},
      {"-9223372036854775808", "value", "value", "value", "value"},
      // Past 64 bits the parser keeps a floating point number.
      {"18446744073709551616", "type", "type", "type", "type"},
      {"1.9", "type", "type", "type", "type"},
      {"1.0", "type", "type", "type", "type"},
      {"1e3", "type", "type", "type", "type"},
      {"true", "type", "type", "type", "type"},
      {"\"7\"", "type", "type", "type", "type"},
      {"null", "type", "type", "type", "type"},
      {"[1]", "type", "type", "type", "type"},
      {"{}", "type", "type", "type", "type"},
  };
  for (const auto& row : rows) {
    auto value = Json::parse(row.json);
    EXPECT_EQ(outcome<std::uint8_t>(value), row.u8) << row.json;
    EXPECT_EQ(outcome<std::uint32_t>(value), row.u32) << row.json;
    EXPECT_EQ(outcome<std::uint64_t>(value), row.u64) << row.json;
    EXPECT_EQ(outcome<std::int32_t>(value), row.i32) << row.json;
  }
  // Values built in memory hold non-negative numbers as signed integers too.
  EXPECT_EQ(outcome<std::uint32_t>(Json(std::int64_t{7})), "=7");
  EXPECT_EQ(outcome<std::uint32_t>(Json(std::int64_t{-7})), "value");
}

TEST(ReadJson, RefusalsNameTheValueAndTheExpectedType) {
  EXPECT_EQ(host::read_json<std::uint32_t>(Json::parse("4294967297")).message(),
            "invalid value: integer `4294967297`, expected u32");
  EXPECT_EQ(host::read_json<std::uint32_t>(Json::parse("1.9")).message(),
            "invalid type: floating point `1.9`, expected u32");
  EXPECT_EQ(host::read_json<std::uint32_t>(Json(true)).message(), "invalid type: boolean `true`, expected u32");
  EXPECT_EQ(host::read_json<std::string>(Json(5)).message(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(host::read_json<bool>(Json(1)).message(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(host::read_json<bool>(Json("true")).message(), "invalid type: string \"true\", expected a boolean");
}

TEST(ReadJson, SequencesAreReadElementByElement) {
  EXPECT_EQ(host::read_json<host::Bytes>(Json::parse("[0, 255]")).value(), (host::Bytes{0, 255}));
  EXPECT_EQ(host::read_json<host::Bytes>(Json::parse("[1, 256]")).message(),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(host::read_json<std::vector<std::int32_t>>(Json::parse("[1, 2.5]")).message(),
            "invalid type: floating point `2.5`, expected i32");
  EXPECT_EQ(host::read_json<std::vector<std::string>>(Json::parse("[\"a\", 1]")).message(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(host::read_json<std::vector<std::string>>(Json("a")).message(),
            "invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(host::read_json<std::optional<std::uint32_t>>(Json()).value(), std::nullopt);
  EXPECT_EQ(host::read_json<std::optional<std::uint32_t>>(Json(-1)).message(), "invalid value: integer `-1`, expected u32");
}

}  // namespace
