/*
 * Builds the addresses the updater fetches and decides which of them are allowed. fill_endpoint
 * copies a template while replacing the placeholders it meets, and check_fetch_address judges a
 * finished address, so filling comes first. The check accepts https to any host, and plain http
 * only when the caller permits it and the host is loopback. Both are pure functions without shared
 * state.
 */
#include "updater_endpoint.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "host/url.hpp"

namespace host::updater {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Length of the placeholder `name` at the start of `text`, in either written form; 0 when none.
std::size_t placeholder_at(std::string_view text, std::string_view name) {
  auto literal = "{{" + std::string(name) + "}}";
  if (text.starts_with(literal)) return literal.size();
  constexpr std::string_view open = "%7B%7B", close = "%7D%7D";
  // Guards the substr calls below, which throw when their start lies past the end.
  if (text.size() < open.size() + name.size() + close.size()) return 0;
  if (!equal_ignoring_case(text.substr(0, open.size()), open)) return 0;
  // Only the escapes ignore case; the name itself must match exactly.
  if (text.substr(open.size(), name.size()) != name) return 0;
  if (!equal_ignoring_case(text.substr(open.size() + name.size(), close.size()), close)) return 0;
  return open.size() + name.size() + close.size();
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // Dotted IPv4 with four decimal parts, the first 127.
  std::array<unsigned, 4> parts{};
  const char* at = host.data();
  const char* end = host.data() + host.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return false;
      ++at;
    }
    auto [next, ec] = std::from_chars(at, end, parts[i]);
    if (ec != std::errc() || next == at || parts[i] > 255) return false;
    at = next;
  }
  // Trailing text such as "127.0.0.1.example" is refused by the end test.
  return at == end && parts[0] == 127;
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint_template, const EndpointValues& values) {
  const std::array<std::pair<std::string_view, const std::string*>, 4> placeholders{{
      {"target", &values.target},
      {"arch", &values.arch},
      {"current_version", &values.current_version},
      {"bundle_type", &values.bundle_type},
  }};
  std::string out;
  std::size_t i = 0;
  while (i < endpoint_template.size()) {
    auto rest = endpoint_template.substr(i);
    std::size_t matched = 0;
    for (const auto& [name, value] : placeholders) {
      matched = placeholder_at(rest, name);
      if (matched) {
        out += *value;
        break;
      }
    }
    // Scanning resumes after the placeholder in the template, so braces inside an inserted value
    // are not expanded again.
    if (matched) {
      i += matched;
    } else {
      out += endpoint_template[i];
      ++i;
    }
  }
  return out;
}

Result<void> check_fetch_address(std::string_view url, bool allow_loopback_http) {
  auto parsed = parse_url(url);
  // An address without a host is refused before its scheme is considered.
  if (!parsed || !parsed->has_authority || parsed->host.empty())
    return Error{"not a valid address: " + std::string(url)};
  if (parsed->scheme == "https") return {};
  if (parsed->scheme == "http" && allow_loopback_http) {
    if (is_loopback_host(parsed->host)) return {};
    return Error{"plain http is allowed only to the loopback interface: " + std::string(url)};
  }
  return Error{"the updater fetches only https addresses: " + std::string(url)};
}

}  // namespace host::updater
