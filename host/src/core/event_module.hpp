#pragma once
#include <memory>

#include "host/plugin.hpp"

namespace host {
// "plugin:event|listen", "unlisten", "emit" and "emit_to".
std::shared_ptr<Plugin> make_event_module();
}  // namespace host
