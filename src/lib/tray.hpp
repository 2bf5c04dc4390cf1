#pragma once
// The tray icon and its menu: bring the main window back, ask the web client to check for
// updates, quit. Everything here runs on the main thread.
#include <string>

#include "host/app.hpp"
#include "host/tray.hpp"

namespace pelora {

inline constexpr const char* tray_icon_id = "pelora";
inline constexpr const char* check_update_event = "pelora://desktop-check-update";

host::Result<void> create_tray(host::AppHandle& app);
void on_tray_menu_event(host::AppHandle& app, const std::string& item_id);
void on_tray_icon_event(host::AppHandle& app, const host::TrayIconEvent& event);
// A tray takes the icon or lets it go. When it goes while the main window is hidden, the window
// is shown minimised, since nothing else could bring it back.
void on_tray_embedded_changed(host::AppHandle& app, bool embedded);
// Whether a tray of the desktop shows the icon now.
bool tray_icon_shown(const host::AppHandle& app);
// Sends the web client the update-check event and shows the main window; nothing without one.
void request_update_check(host::AppHandle& app);

}  // namespace pelora
