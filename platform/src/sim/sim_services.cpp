#include "platform/sim/sim_services.hpp"

namespace platform::sim {

SimServices::SimServices(std::filesystem::path root) : known_folders(std::make_shared<SimKnownFolders>(std::move(root))) {}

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
  services.screen_capture = screen_capture;
  return services;
}

}  // namespace platform::sim
