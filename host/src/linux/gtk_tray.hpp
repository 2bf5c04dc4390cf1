#pragma once
#include <memory>

#include "host/backend.hpp"

namespace host::gtk {

// The tray icon as an XEmbed status icon: the one toolkit icon that reports real left clicks.
Result<std::shared_ptr<TrayImpl>> make_status_icon_tray(TraySpec spec);

}  // namespace host::gtk
