#pragma once
// Everything the program carries compiled in apart from code, as the framework reads it.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/assets.hpp"
#include "host/authority.hpp"
#include "host/json.hpp"
#include "host/types.hpp"

namespace host {

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
  auto operator<=>(const SemanticVersion&) const = default;
  std::string to_string() const;
};
// "MAJOR.MINOR.PATCH[-pre][+build]"; none for anything else.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct AppConfig {
  std::string product_name;
  std::optional<std::string> main_binary_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> schema;
  // Build settings
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  // App settings
  std::vector<Json> windows;
  std::optional<Json> tray_icon;
  bool with_global_api = true;
  // Security
  std::vector<CspDirective> csp;
  bool freeze_prototype = false;
  bool csp_modification = true;  // nonces and hashes are added to served pages
  std::vector<std::string> capabilities;
  // Plugin name -> its configuration.
  std::map<std::string, Json> plugins;

  std::string csp_text() const;  // directives joined by "; "
};

struct AppPackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppContext {
  AppConfig config;
  AppPackageInfo package_info;
  std::optional<Bytes> app_icon;
  std::optional<Image> default_window_icon;
  std::optional<Image> tray_icon;
  std::shared_ptr<const PermissionAuthority> authority;
  std::shared_ptr<const AssetProvider> assets;
  std::vector<std::string> global_api_scripts;
};

}  // namespace host
