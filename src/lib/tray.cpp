// The tray icon. Its menu and events are not built yet: the icon alone stands in the tray.
#include "lib/tray.hpp"

namespace pelora {

host::Result<void> create_tray(host::AppHandle& app) {
  host::TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Pelora";
  auto tray = app.backend().create_tray(std::move(spec));
  if (!tray) return tray.error();
  return {};
}

}  // namespace pelora
