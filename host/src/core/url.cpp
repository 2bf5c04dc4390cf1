#include "host/url.hpp"

#include <charconv>

#include "url_rules.hpp"

namespace host {

namespace {
using url_rules::lower;
using url_rules::valid_scheme;
}  // namespace

int Url::effective_port() const {
  if (port) return *port;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

std::optional<Url> parse_url(std::string_view text) {
  Url url;
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto scheme = text.substr(0, colon);
  if (!valid_scheme(scheme)) return std::nullopt;
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  url.scheme = lower(scheme);
  auto rest = text.substr(colon + 1);

  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    url.has_authority = true;
    rest = rest.substr(2);
    // Browsers end the authority of the web's own schemes at a backslash too; reading past it
    // would take "https://evil\@app/" for host "app" when the engine shows "evil".
    const bool special = url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" ||
                         url.scheme == "wss" || url.scheme == "ftp" || url.scheme == "file";
    auto slash = special ? rest.find_first_of("/\\") : rest.find('/');
    auto authority = rest.substr(0, slash);
    url.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    // Credentials never take part in an origin decision, but their presence must not let
    // "https://app@evil" pass as host "app".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      auto after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else if (auto port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
      host = authority.substr(0, port_colon);
      port = authority.substr(port_colon + 1);
    }
    if (host.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
    url.host = lower(host);
    if (!port.empty()) {
      int value = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535)
        return std::nullopt;
      url.port = value;
    }
    if ((url.scheme == "http" || url.scheme == "https") && url.host.empty()) return std::nullopt;
  } else {
    url.path = std::string(rest);
  }
  return url;
}

bool same_origin(const Url& url, const Origin& origin) {
  return url.has_authority && url.scheme == origin.scheme && url.host == origin.host &&
         url.effective_port() == origin.port;
}

}  // namespace host
