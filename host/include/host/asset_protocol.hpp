#pragma once
// Serving the embedded asset set to web views: request path in, response out. Backend-independent;
// every backend's local-origin handler calls this.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/assets.hpp"
#include "host/context.hpp"

namespace host {

// Texts a page writes where each served copy gets its own fresh nonce: a script or style element's
// nonce attribute value.
inline constexpr std::string_view script_nonce_placeholder = "__PELORA_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__PELORA_STYLE_NONCE__";

// The keys tried for a request, in order: the path, path + ".html", path + "/index.html" and
// "/index.html" (query and fragment dropped, percent-decoded, one trailing and one leading "/"
// removed; "/" and "\" both separate components). Never more than four; no key repeats.
std::vector<std::string> asset_candidates(std::string_view request_path);

struct PreparedPage {
  std::string html;
  std::string policy;  // the Content-Security-Policy header value; empty when none is configured
};
// A page as served: nonce placeholders replaced by fresh nonces, and the configured policy with
// "script-src" and "style-src" extended by "'self'", those nonces and `script_hashes`.
PreparedPage prepare_html_page(const AppConfig& config, std::span<const std::uint8_t> page,
                               const std::vector<std::string>& script_hashes);

// By the content's signature where it has one, else by the extension of the requested path, else
// by that of the served key.
std::string asset_content_type(std::span<const std::uint8_t> content, std::string_view requested_path,
                               std::string_view served_key);

AssetResponse serve_asset(const AppContext& context, std::string_view request_path);

}  // namespace host
