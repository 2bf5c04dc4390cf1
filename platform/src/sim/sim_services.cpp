#include "platform/sim/sim_services.hpp"

namespace platform::sim {

SimServices::SimServices(std::filesystem::path root) : known_folders(std::make_shared<SimKnownFolders>(std::move(root))) {}

LaunchServices SimServices::launch_services() const {
  return {.launch = launch, .single_instance = single_instance, .quit_signals = quit_signals};
}

Services SimServices::services() const {
  Services services;
  services.known_folders = known_folders;
  services.opener = opener;
  services.restarter = restarter;
  services.installer = installer;
  services.quit_signals = quit_signals;
  services.file_system = file_system;
  services.share_sheet = share_sheet;
  services.launch = launch;
  services.single_instance = single_instance;
  services.url_schemes = url_schemes;
  services.processes = processes;
  services.icons = icons;
  services.clipboard = clipboard;
  services.notifications = notifications;
  services.autostart = autostart;
  services.screen_capture = screen_capture;
  services.sound_capture = sound_capture;
  services.monitors = monitors;
  services.windows = windows;
  services.os_version = os_version;
  services.screen_snapshot = screen_snapshot;
  return services;
}

}  // namespace platform::sim
