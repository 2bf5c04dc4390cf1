#pragma once
#include "host/app.hpp"

namespace pelora {

host::Result<void> create_main_window(host::AppHandle& app);
host::Result<void> create_updater_window(host::AppHandle& app);
// Brings the main window forward; does nothing while there is none.
void show_main_window(host::AppHandle& app);
// The application's window-event hook: the main window's close button only hides it.
void on_main_window_event(host::Window& window, host::WindowEvent& event);

}  // namespace pelora
