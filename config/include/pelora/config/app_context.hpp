#pragma once
// What the program carries compiled in, assembled into the framework's application context.
#include "host/context.hpp"
#include "pelora/config/embedded_assets.hpp"

namespace pelora::config {

host::AppConfig make_app_config();
host::AppPackageInfo make_package_info();
host::Image default_window_icon();
std::shared_ptr<const host::PermissionAuthority> make_permission_authority();
std::vector<std::string> global_api_scripts();

// Called once, on the context-creation thread.
host::AppContext generate_app_context(const EmbeddedAssetTable& assets);

}  // namespace pelora::config
