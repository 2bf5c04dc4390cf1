#include "host/url_scope.hpp"

#include "host/wildcard.hpp"

namespace host {

namespace {
bool entry_matches(const Json& entry, const std::string& url) {
  if (!entry.is_object()) return false;
  auto pattern = entry.find("url");
  return pattern != entry.end() && pattern->is_string() && wildcard_match(pattern->get_ref<const std::string&>(), url);
}
}  // namespace

Result<void> check_url_scope(const std::vector<Json>& allow, const std::vector<Json>& deny, const std::string& url,
                             const std::optional<std::string>& with) {
  Error refused{"Not allowed to open url " + url};
  for (const auto& entry : deny)
    if (entry_matches(entry, url)) return refused;
  if (with) return refused;
  for (const auto& entry : allow)
    if (entry_matches(entry, url)) return {};
  return refused;
}

}  // namespace host
