#pragma once
// An independent expansion of permission references against a compiled catalogue, to check what
// the build-time generator produced.
#include <stdexcept>
#include <string>
#include <vector>

#include "host/acl.hpp"

namespace pelora::testing {

struct ReachedDefinition {
  std::string plugin_key;
  const host::PermissionDefinition* definition;
};

inline void expand_reference(const host::PermissionCatalog& catalog, const std::string& reference,
                             std::vector<ReachedDefinition>& out) {
  auto colon = reference.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("no plugin key in " + reference);
  auto key = reference.substr(0, colon);
  auto identifier = reference.substr(colon + 1);
  auto manifest = catalog.find(key);
  if (manifest == catalog.end()) throw std::invalid_argument("no manifest " + key);
  if (identifier == "default") {
    if (!manifest->second.default_set) throw std::invalid_argument("no default set in " + key);
    for (const auto& member : manifest->second.default_set->permissions)
      expand_reference(catalog, member.find(':') == std::string::npos ? key + ":" + member : member, out);
    return;
  }
  auto definition = manifest->second.definitions.find(identifier);
  if (definition == manifest->second.definitions.end()) throw std::invalid_argument("no definition " + reference);
  out.push_back({key, &definition->second});
}

inline std::vector<ReachedDefinition> expand(const host::PermissionCatalog& catalog, const std::string& reference) {
  std::vector<ReachedDefinition> out;
  expand_reference(catalog, reference, out);
  return out;
}

// "core:window" -> "window"; plugins keep their name.
inline std::string plugin_name_of(const std::string& plugin_key) {
  return plugin_key.starts_with("core:") ? plugin_key.substr(5) : plugin_key;
}

}  // namespace pelora::testing
