#pragma once
// The core module "window": show, hide, close and focus a window, and whether it has the focus.
#include <memory>

#include "host/plugin.hpp"

namespace host {
std::shared_ptr<Plugin> make_window_module();
}  // namespace host
