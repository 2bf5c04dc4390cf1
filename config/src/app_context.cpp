/*
 * Gathers configuration, assets, package details, permissions, icon and page scripts into one
 * context for the framework, calling a separate builder for each part but the assets.
 */
#include "pelora/config/app_context.hpp"

#include <stdexcept>

namespace pelora::config {

host::AppPackageInfo make_package_info() {
  host::AppPackageInfo info;
  info.name = "Pelora";
  auto version = host::parse_semantic_version("0.16.1");
  if (!version) throw std::logic_error("the package version does not parse");
  info.version = *version;
  info.authors = "Pelora";
  info.description = "Pelora desktop client";
  info.crate_name = "pelora-desktop";
  return info;
}

host::AppContext generate_app_context(const EmbeddedAssetTable& assets) {
  host::AppContext context;
  context.config = make_app_config();
  // The context owns a copy of the table object, so `assets` may go away, but the constant tables
  // it views must outlive the context.
  context.assets = std::make_shared<EmbeddedAssetTable>(assets);
  context.package_info = make_package_info();
  context.authority = make_permission_authority();
  context.default_window_icon = default_window_icon();
  context.global_api_scripts = global_api_scripts();
  return context;
}

}  // namespace pelora::config
