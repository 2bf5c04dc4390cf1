// The URL parser decides origins, so what it reads must be what it would write: a parsed address,
// written out again, parses to the same parts, and its parts never hold the characters that end
// them. A link written out as a browser writes it is a URL the parser takes, holds no control,
// tab or line break, and is written out the same way again.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "host/url.hpp"

namespace {

bool has_upper(std::string_view text) {
  for (char c : text)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

std::string written(const host::Url& url) {
  std::string out = url.scheme + ":";
  if (url.has_authority) {
    out += "//" + url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  out += url.path;
  if (!url.query.empty()) out += "?" + url.query;
  if (!url.fragment.empty()) out += "#" + url.fragment;
  return out;
}

void check_written_link(std::string_view text) {
  auto link = host::normalize_url(text);
  if (!link) return;
  std::string strict;
  for (char c : *link) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    strict += c == ' ' ? std::string("%20") : std::string(1, c);
  }
  FUZZ_CHECK(!link->starts_with(' ') && !link->ends_with(' '));
  auto url = host::parse_url(strict);
  FUZZ_CHECK(url.has_value());
  FUZZ_CHECK(link->starts_with(url->scheme + ":"));
  FUZZ_CHECK(host::normalize_url(*link) == link);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_written_link(text);
  auto url = host::parse_url(text);
  if (!url) return 0;

  FUZZ_CHECK(!url->scheme.empty() && !has_upper(url->scheme));
  FUZZ_CHECK(text.size() > url->scheme.size() && text[url->scheme.size()] == ':');
  FUZZ_CHECK(!has_upper(url->host));
  FUZZ_CHECK(url->path.find_first_of("?#") == std::string::npos);
  FUZZ_CHECK(url->query.find('#') == std::string::npos);
  FUZZ_CHECK(!url->port || (*url->port >= 0 && *url->port <= 65535));
  for (char c : text) FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7f);

  if (url->has_authority) {
    // Whatever came before an "@" is credentials, never the host.
    FUZZ_CHECK(url->host.find_first_of("@/\\?#") == std::string::npos);
    FUZZ_CHECK(url->path.empty() || url->path[0] == '/' || url->path[0] == '\\');
    if (url->scheme == "http" || url->scheme == "https") FUZZ_CHECK(!url->host.empty());
    const host::Origin own{url->scheme, url->host, url->effective_port()};
    FUZZ_CHECK(host::same_origin(*url, own));
  } else {
    FUZZ_CHECK(url->host.empty() && !url->port);
    FUZZ_CHECK(!host::same_origin(*url, host::Origin{url->scheme, "", url->effective_port()}));
  }

  // A host with a colon of its own cannot be written without a port; every other address can.
  if (url->port || url->host.find(':') == std::string::npos || url->host.starts_with('[')) {
    auto again = host::parse_url(written(*url));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->scheme == url->scheme && again->host == url->host && again->port == url->port);
    FUZZ_CHECK(again->path == url->path && again->query == url->query && again->fragment == url->fragment);
    FUZZ_CHECK(again->has_authority == url->has_authority);
  }
  return 0;
}
