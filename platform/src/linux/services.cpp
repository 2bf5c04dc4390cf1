// The one place the Linux services are put together.
#include "platform/linux/linux_forms.hpp"
#include "platform/services.hpp"

namespace platform {

Services native_services() {
  Services services;
  services.known_folders = linux_forms::xdg_known_folders();
  services.opener = linux_forms::gio_opener();
  services.restarter = linux_forms::exec_restarter();
  services.installer = linux_forms::installer();
  services.quit_signals = linux_forms::signal_quit_signals();
  services.file_system = standard_file_system();
  services.share_sheet = linux_forms::desktop_share_sheet();
  services.launch = linux_forms::this_launch();
  services.single_instance = linux_forms::unix_socket_single_instance();
  services.url_schemes = linux_forms::desktop_entry_url_schemes();
  services.sound_capture = linux_forms::pulse_sound_capture();
  return services;
}

}  // namespace platform
