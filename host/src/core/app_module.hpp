#pragma once
// The core module "app": what pages learn about the application (name, version, identifier).
#include <memory>

#include "host/plugin.hpp"

namespace host {
std::shared_ptr<Plugin> make_app_module();
}  // namespace host
