// The policy an HTML page is served with, and the fresh nonces that go into it.
#include <algorithm>
#include <cctype>

#include "host/asset_protocol.hpp"
#include "platform/random.hpp"
#include "utf8.hpp"

namespace host {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// 8 bytes of OS randomness as an unsigned number in decimal.
std::string fresh_nonce() { return std::to_string(platform::random_u64()); }

// Each occurrence gets its own nonce; they come back in the order they were made.
std::vector<std::string> replace_placeholders(std::string& html, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  while ((at = html.find(placeholder, at)) != std::string::npos) {
    nonces.push_back(fresh_nonce());
    html.replace(at, placeholder.size(), nonces.back());
    at += nonces.back().size();
  }
  return nonces;
}

void extend_directive(std::vector<CspDirective>& policy, std::string_view name, const std::vector<std::string>& nonces,
                      const std::vector<std::string>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  auto directive = std::find_if(policy.begin(), policy.end(),
                                [&](const CspDirective& d) { return equal_ignoring_case(d.name, name); });
  if (directive == policy.end()) {
    policy.push_back(CspDirective{std::string(name), {}});
    directive = std::prev(policy.end());
  }
  auto& sources = directive->sources;
  if (std::none_of(sources.begin(), sources.end(), [](const std::string& s) { return equal_ignoring_case(s, "'self'"); }))
    sources.emplace_back("'self'");
  for (const auto& nonce : nonces) sources.push_back("'nonce-" + nonce + "'");
  sources.insert(sources.end(), hashes.begin(), hashes.end());
}

std::string policy_text(const std::vector<CspDirective>& policy) {
  std::string out;
  for (const auto& directive : policy) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const auto& source : directive.sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

}  // namespace

PreparedPage prepare_html_page(const AppConfig& config, std::span<const std::uint8_t> page,
                               const std::vector<std::string>& script_hashes) {
  PreparedPage prepared;
  prepared.html = to_valid_utf8(std::string_view(reinterpret_cast<const char*>(page.data()), page.size()));
  // Without a configured policy there is nothing to extend, and the page is sent as it is.
  if (config.csp.empty()) return prepared;
  auto policy = config.csp;
  if (config.csp_modification) {
    auto script_nonces = replace_placeholders(prepared.html, script_nonce_placeholder);
    auto style_nonces = replace_placeholders(prepared.html, style_nonce_placeholder);
    extend_directive(policy, "script-src", script_nonces, script_hashes);
    extend_directive(policy, "style-src", style_nonces, {});
  }
  prepared.policy = policy_text(policy);
  return prepared;
}

}  // namespace host
