// A page's call body: the Content-Type line decides JSON or raw bytes, and what reaches a command
// is never nested deeper than the bound, whatever the page sent. Input: the Content-Type value,
// a line feed, then the body.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "host/call_body.hpp"

namespace {

bool lower_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return false;
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == ';' || c == 0x7f) return false;
  }
  return true;
}

// Without recursion, so that the check itself holds on any input.
int depth_of(const host::Json& value) {
  int deepest = 0;
  std::vector<std::pair<const host::Json*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [at, depth] = pending.back();
    pending.pop_back();
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *at) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto line = input.find('\n');
  std::string_view type = input.substr(0, line);
  std::string_view rest = line == std::string_view::npos ? std::string_view() : input.substr(line + 1);

  auto media = host::parse_media_type(type);
  if (media) {
    FUZZ_CHECK(lower_token(media->type));
    FUZZ_CHECK(lower_token(media->subtype));
  }
  bool json = host::is_json_content_type(type);
  FUZZ_CHECK(json == (media && media->type == "application" && media->subtype == "json"));

  auto body = host::decode_call_body("fuzz", json, host::Bytes(rest.begin(), rest.end()));
  if (!body) {
    FUZZ_CHECK(body.message().starts_with("invalid args for command `fuzz`: "));
    FUZZ_CHECK(json || rest.size() > host::max_raw_call_body_bytes);
    return 0;
  }
  if (!json) {
    FUZZ_CHECK(std::get<host::Bytes>(body.value()).size() == rest.size());
    return 0;
  }
  const auto& value = std::get<host::Json>(body.value());
  FUZZ_CHECK(depth_of(value) <= host::max_json_call_depth);
  // What a command copies and writes out reads back as JSON.
  host::Json copy = value;
  FUZZ_CHECK(!host::Json::parse(copy.dump(), nullptr, false).is_discarded());
  return 0;
}
