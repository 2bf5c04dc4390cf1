// A link's text as a browser's address parser writes it. Links come from launches and events that
// other programs make, and those keep what a browser forgives: a space in a path, a stray tab or
// line break, blanks around the address. A browser drops the characters it ignores, encodes the
// ones a part cannot hold as they are and resolves dot segments; so does this. What a browser
// refuses (no scheme, a blank or a forbidden character in the host, a port out of range) stays
// refused, and the result is always an address that parse_url takes.
#include <algorithm>
#include <cctype>
#include <vector>

#include "host/url.hpp"
#include "url_rules.hpp"

namespace host {

namespace {

constexpr auto npos = std::string_view::npos;

using url_rules::lower;
using url_rules::lower_char;
using url_rules::valid_scheme;

// The web's own schemes: their hosts are domains and "\" separates as "/" does. "file" keeps the
// rules of the other schemes here.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

// Blanks and controls around the address go, and tabs and line breaks anywhere in it.
std::string without_ignored_characters(std::string_view text) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// Which characters each part writes percent-encoded (besides controls and non-ASCII bytes, which
// every part encodes).
enum class Part { OpaquePath, OpaqueHost, Fragment, Query, SpecialQuery, Path, Userinfo };

bool must_encode(Part part, unsigned char c) {
  if (c < 0x20 || c > 0x7e) return true;
  std::string_view also;
  switch (part) {
    case Part::OpaquePath:
    case Part::OpaqueHost: return false;
    case Part::Fragment: also = " \"<>`"; break;
    case Part::Query: also = " \"#<>"; break;
    case Part::SpecialQuery: also = " \"#<>'"; break;
    case Part::Path: also = " \"#<>?`{}"; break;
    case Part::Userinfo: also = " \"#<>?`{}/:;=@[\\]^|"; break;
  }
  return also.find(static_cast<char>(c)) != npos;
}

void append_encoded(std::string& out, std::string_view text, Part part) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (!must_encode(part, byte)) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 0xf]);
  }
}

bool single_dot(std::string_view segment) { return segment == "." || lower(segment) == "%2e"; }
bool double_dot(std::string_view segment) {
  auto text = lower(segment);
  return text == ".." || text == ".%2e" || text == "%2e." || text == "%2e%2e";
}

// A path that begins with a separator, its dot segments resolved and its bytes encoded.
std::string resolved_path(std::string_view path, bool special) {
  auto separator = [special](char c) { return c == '/' || (special && c == '\\'); };
  std::vector<std::string_view> segments;
  auto rest = path.substr(1);
  for (;;) {
    std::size_t end = 0;
    while (end < rest.size() && !separator(rest[end])) ++end;
    auto segment = rest.substr(0, end);
    bool last = end == rest.size();
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    rest.remove_prefix(end + 1);
  }
  std::string out;
  for (auto segment : segments) {
    out.push_back('/');
    append_encoded(out, segment, Part::Path);
  }
  return out;
}

bool forbidden_in_host(char c) { return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != npos; }

// The host as written out: a domain of the web's schemes in lower case, another scheme's host as
// it came with its controls and non-ASCII bytes encoded. None for a host no browser takes.
std::optional<std::string> written_host(std::string_view host, bool special) {
  if (host.starts_with('[')) {
    if (host.size() < 3 || !host.ends_with(']')) return std::nullopt;
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    return lower(host);
  }
  std::string out;
  for (char c : host) {
    if (forbidden_in_host(c)) return std::nullopt;
    if (!special) {
      append_encoded(out, std::string_view(&c, 1), Part::OpaqueHost);
    } else {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
      out.push_back(lower_char(c));
    }
  }
  if (special && out.empty()) return std::nullopt;
  return out;
}

// "" for no port; none for one that is not a number up to 65535.
std::optional<std::string> written_port(std::string_view port, std::string_view scheme) {
  if (port.empty()) return std::string();
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (port.size() > 5) return std::nullopt;
  int value = std::stoi(std::string(port));
  if (value > 65535) return std::nullopt;
  if (value == default_port(scheme)) return std::string();
  return ":" + std::to_string(value);
}

// "user:password@" of an authority, encoded; nothing when both are empty.
std::string written_userinfo(std::string_view userinfo) {
  auto colon = userinfo.find(':');
  std::string user, password;
  append_encoded(user, userinfo.substr(0, colon), Part::Userinfo);
  if (colon != npos) append_encoded(password, userinfo.substr(colon + 1), Part::Userinfo);
  if (user.empty() && password.empty()) return {};
  return user + (password.empty() ? "" : ":" + password) + "@";
}

}  // namespace

std::optional<std::string> normalize_url(std::string_view input) {
  const std::string text = without_ignored_characters(input);
  auto colon = text.find(':');
  if (colon == std::string::npos || !valid_scheme(std::string_view(text).substr(0, colon))) return std::nullopt;
  const std::string scheme = lower(std::string_view(text).substr(0, colon));
  const bool special = is_special(scheme);

  std::string_view rest(text);
  rest.remove_prefix(colon + 1);
  std::optional<std::string_view> query, fragment;
  if (auto hash = rest.find('#'); hash != npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  std::string out = scheme + ":";
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = special ? rest.find_first_of("/\\") : rest.find('/');
    auto authority = rest.substr(0, end);
    auto path = end == npos ? std::string_view() : rest.substr(end);
    out += "//";
    // The last "@" ends the credentials, so that no "@" of theirs can pass for the host's.
    if (auto at = authority.rfind('@'); at != npos) {
      out += written_userinfo(authority.substr(0, at));
      authority.remove_prefix(at + 1);
      if (authority.empty()) return std::nullopt;
    }
    auto host = authority;
    std::string_view port;
    auto port_colon = authority.find(':', authority.starts_with('[') ? authority.find(']') : 0);
    if (port_colon != npos) {
      host = authority.substr(0, port_colon);
      port = authority.substr(port_colon + 1);
      if (host.empty()) return std::nullopt;
    }
    auto host_text = written_host(host, special);
    auto port_text = written_port(port, scheme);
    if (!host_text || !port_text) return std::nullopt;
    out += *host_text + *port_text;
    if (!path.empty()) out += resolved_path(path, special);
    else if (special) out += "/";
  } else if (rest.starts_with('/')) {
    auto path = resolved_path(rest, special);
    // Without an authority, a path that begins with an empty segment would read as one.
    if (path.starts_with("//")) out += "/.";
    out += path;
  } else {
    append_encoded(out, rest, Part::OpaquePath);
  }
  if (query) {
    out += "?";
    append_encoded(out, *query, special ? Part::SpecialQuery : Part::Query);
  }
  if (fragment) {
    out += "#";
    append_encoded(out, *fragment, Part::Fragment);
  }

  // An opaque path keeps its spaces, the one blank the strict parser does not take.
  std::string strict;
  for (char c : out) strict += c == ' ' ? std::string("%20") : std::string(1, c);
  if (!parse_url(strict)) return std::nullopt;
  return out;
}

}  // namespace host
