// The release document comes from the network. Whatever it holds, reading it never crashes, an
// update it names is newer than the running version and has an address the updater may fetch,
// and the version order is a real order: the same answer both ways round, and transitive.
#include <array>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "updater_endpoint.hpp"
#include "updater_release.hpp"

namespace {

using host::SemanticVersion;
using host::updater::compare_versions;

const std::array<SemanticVersion, 6>& known_versions() {
  static const std::array<SemanticVersion, 6> versions{
      *host::parse_semantic_version("0.16.1"),         *host::parse_semantic_version("0.16.1-beta.2"),
      *host::parse_semantic_version("0.16.1-beta.10"), *host::parse_semantic_version("0.16.1-beta"),
      *host::parse_semantic_version("0.17.0+build.5"), *host::parse_semantic_version("1.0.0-1"),
  };
  return versions;
}

int sign(int value) { return (value > 0) - (value < 0); }

void check_order(const SemanticVersion& version) {
  FUZZ_CHECK(compare_versions(version, version) == 0);
  for (const auto& a : known_versions()) {
    FUZZ_CHECK(sign(compare_versions(version, a)) == -sign(compare_versions(a, version)));
    for (const auto& b : known_versions()) {
      if (compare_versions(a, b) < 0 && compare_versions(b, version) < 0) FUZZ_CHECK(compare_versions(a, version) < 0);
      if (compare_versions(version, a) < 0 && compare_versions(a, b) < 0) FUZZ_CHECK(compare_versions(version, b) < 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const SemanticVersion& current = known_versions()[0];

  auto strict = host::updater::parse_release_document(body, current, false);
  auto loopback = host::updater::parse_release_document(body, current, true);
  // Allowing loopback http only ever lets more documents through.
  if (strict && strict->has_value()) FUZZ_CHECK(loopback && loopback->has_value());
  if (!strict) FUZZ_CHECK(!strict.message().empty());
  // JSON text never holds a raw NUL byte (not as white space, not inside a string): a body with
  // one is not a release document, however well-formed the part before it.
  if (body.find('\0') != std::string_view::npos) FUZZ_CHECK(!strict && !loopback);

  for (const auto* result : {&strict, &loopback}) {
    if (!*result || !(*result)->has_value()) continue;
    const auto& update = **(*result);
    auto version = host::parse_semantic_version(update.version);
    FUZZ_CHECK(version.has_value());
    FUZZ_CHECK(version->to_string() == update.version);
    FUZZ_CHECK(compare_versions(*version, current) > 0);
    FUZZ_CHECK(update.current_version == current.to_string());
    FUZZ_CHECK(!update.signature.empty());
    FUZZ_CHECK(host::updater::check_fetch_address(update.download_url, result == &loopback).ok());
    check_order(*version);
  }

  // Any text that reads as a version takes part in the order checks too.
  if (auto version = host::parse_semantic_version(body)) {
    FUZZ_CHECK(host::parse_semantic_version(version->to_string()) == version);
    check_order(*version);
  }
  return 0;
}
