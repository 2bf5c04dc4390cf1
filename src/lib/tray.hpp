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
// Sends the web client the update-check event and shows the main window; nothing without one.
void request_update_check(host::AppHandle& app);

}  // namespace pelora
