#pragma once
// The URL scope of the opener's open_url: scope entries are JSON objects whose "url" member is a
// wildcard pattern (host/wildcard.hpp) matched against the whole URL as the page passed it.
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/result.hpp"

namespace host {

// A matching deny entry refuses; otherwise a matching allow entry lets the URL open. An allow
// entry names no application, so it never covers a call that asks for a particular one (`with`).
// Refusal: "Not allowed to open url " + url.
Result<void> check_url_scope(const std::vector<Json>& allow, const std::vector<Json>& deny, const std::string& url,
                             const std::optional<std::string>& with = std::nullopt);

}  // namespace host
