// The one place the Linux services are put together (the launch's own: launch_services.cpp).
#include "platform/linux/linux_forms.hpp"
#include "platform/services.hpp"

namespace platform {

Services native_services(LaunchServices launch) {
  Services services;
  services.launch = std::move(launch.launch);
  services.single_instance = std::move(launch.single_instance);
  services.quit_signals = std::move(launch.quit_signals);
  services.known_folders = linux_forms::xdg_known_folders();
  services.opener = linux_forms::gio_opener();
  services.restarter = linux_forms::exec_restarter();
  services.installer = linux_forms::installer();
  services.file_system = standard_file_system();
  services.share_sheet = linux_forms::desktop_share_sheet();
  services.url_schemes = linux_forms::desktop_entry_url_schemes();
  services.sound_capture = linux_forms::pulse_sound_capture();
  services.processes = linux_forms::procfs_processes();
  services.icons = linux_forms::desktop_icons();
  services.monitors = linux_forms::x11_monitors();
  services.windows = linux_forms::x11_top_level_windows();
  services.screen_snapshot = linux_forms::x11_screen_snapshot();
  services.os_version = linux_forms::capability_os_version(linux_forms::x11_capture_usable,
                                                           [] { return linux_forms::pulse_server_usable(); });
  services.screen_capture = linux_forms::x11_screen_capture();
  services.clipboard = linux_forms::gtk_clipboard();
  services.notifications = linux_forms::dbus_notifications();
  services.autostart = linux_forms::xdg_autostart();
  return services;
}

}  // namespace platform
