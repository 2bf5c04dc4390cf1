#pragma once
// The application's own windows: "main" with the web client and the frameless "updater" window.
// Everything here runs on the main thread.
#include "host/app.hpp"

namespace pelora {

inline constexpr const char* main_window_label = "main";
inline constexpr const char* updater_window_label = "updater";

// Creates the hidden main window at "/auth"; if it exists already, brings it forward instead.
// Fails when the icon cannot be decoded or the window cannot be created.
host::Result<void> create_main_window(host::AppHandle& app);
// Creates the hidden updater window at "updater.html"; fails as create_main_window does.
host::Result<void> create_updater_window(host::AppHandle& app);
// Brings the main window forward (show, unminimize, focus); does nothing while there is none.
void show_main_window(host::AppHandle& app);

// Page-load handlers: each finished load puts the window in front of the user.
void main_window_on_page_load(host::Window& window, const host::PageLoad& load);
void updater_window_on_page_load(host::Window& window, const host::PageLoad& load);
// The application's window-event hook: the main window's close button only hides it while a tray
// shows the tray icon, and minimises it otherwise; a new document in the main window ends the
// capture (and its screen-share windows) the old one ran.
void on_main_window_event(host::Window& window, host::WindowEvent& event);

}  // namespace pelora
