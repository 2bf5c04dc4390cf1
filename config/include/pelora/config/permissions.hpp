#pragma once
// The permission catalogue and the tables resolved from the capability `default`, both compiled
// in from config/permissions and config/capabilities.
#include "host/acl.hpp"

namespace pelora::config {

host::PermissionCatalog build_permission_catalog();
host::ResolvedPermissions build_resolved_permissions();

}  // namespace pelora::config
