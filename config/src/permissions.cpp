#include "pelora/config/app_context.hpp"

namespace pelora::config {

// Placeholder until the permission tables land: the framework's open default applies.
std::shared_ptr<const host::PermissionAuthority> make_permission_authority() { return nullptr; }

}  // namespace pelora::config
