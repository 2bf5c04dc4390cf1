#pragma once
// A small URL parser for the decisions that depend on an address: which origin a page belongs to,
// which scheme a link has. It never guesses: an unparsable text is no URL.
#include <optional>
#include <string>
#include <string_view>

namespace host {

struct Url {
  std::string scheme;    // lower-cased, without ':'
  std::string host;      // lower-cased; empty for URLs without authority (about:, mailto:)
  std::optional<int> port;  // as written; effective_port() fills the scheme default
  std::string path;
  std::string query;     // without '?'
  std::string fragment;  // without '#'
  bool has_authority = false;

  int effective_port() const;  // -1 when the scheme has no default and none was given
};

std::optional<Url> parse_url(std::string_view text);

// The text of a URL as a browser's address parser writes it out: blanks and controls around it
// and tabs and line breaks in it dropped, the scheme in lower case, what a part cannot hold
// (spaces, controls, non-ASCII bytes, quotes, angle brackets) percent-encoded, dot segments
// resolved, the port as a number; for the web's own schemes also the host in lower case, no
// default port, backslashes as slashes and "/" for an empty path. Other schemes keep the case of
// their host. None when a browser would take `text` for no URL (its host with a blank or a
// forbidden character, its port out of range); a result is always a URL that parse_url takes
// once an opaque path's spaces are encoded.
std::optional<std::string> normalize_url(std::string_view text);

struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;
  bool operator==(const Origin&) const = default;
};

// Scheme, host and (effective) port compared exactly.
bool same_origin(const Url& url, const Origin& origin);

}  // namespace host
