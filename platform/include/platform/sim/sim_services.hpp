#pragma once
// Every facility that exists in its simulated form, typed so that a test can script and read
// each one, and the services object made of them.
#include <filesystem>
#include <memory>

#include "platform/services.hpp"
#include "platform/sim/recording_installer.hpp"
#include "platform/sim/sim_desktop_services.hpp"
#include "platform/sim/sim_file_system.hpp"
#include "platform/sim/sim_share_sheet.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_icons.hpp"
#include "platform/sim/sim_known_folders.hpp"
#include "platform/sim/sim_opener.hpp"
#include "platform/sim/sim_processes.hpp"
#include "platform/sim/sim_quit_signals.hpp"
#include "platform/sim/sim_restarter.hpp"
#include "platform/sim/sim_single_instance.hpp"
#include "platform/sim/sim_url_schemes.hpp"
#include "platform/sim/sim_screen_capture.hpp"
#include "platform/sim/sim_sound_capture.hpp"

namespace platform::sim {

struct SimServices {
  // Known folders live under `root`.
  explicit SimServices(std::filesystem::path root);

  std::shared_ptr<SimKnownFolders> known_folders;
  std::shared_ptr<SimOpener> opener = std::make_shared<SimOpener>();
  std::shared_ptr<SimRestarter> restarter = std::make_shared<SimRestarter>();
  std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
  std::shared_ptr<SimQuitSignals> quit_signals = std::make_shared<SimQuitSignals>();
  std::shared_ptr<SimFileSystem> file_system = std::make_shared<SimFileSystem>();
  std::shared_ptr<SimShareSheet> share_sheet = std::make_shared<SimShareSheet>();
  Launch launch{{"/usr/bin/pelora"}, "/"};
  std::shared_ptr<SimSingleInstance> single_instance = std::make_shared<SimSingleInstance>();
  std::shared_ptr<SimUrlSchemes> url_schemes = std::make_shared<SimUrlSchemes>();
  std::shared_ptr<SimProcesses> processes = std::make_shared<SimProcesses>();
  std::shared_ptr<SimIcons> icons = std::make_shared<SimIcons>();
  std::shared_ptr<SimClipboard> clipboard = std::make_shared<SimClipboard>();
  std::shared_ptr<SimNotifications> notifications = std::make_shared<SimNotifications>();
  std::shared_ptr<SimAutostart> autostart = std::make_shared<SimAutostart>();
  std::shared_ptr<SimScreenCapture> screen_capture = std::make_shared<SimScreenCapture>();
  std::shared_ptr<SimSoundCapture> sound_capture = std::make_shared<SimSoundCapture>();
  std::shared_ptr<SimMonitors> monitors = std::make_shared<SimMonitors>();
  std::shared_ptr<SimTopLevelWindows> windows = std::make_shared<SimTopLevelWindows>();
  std::shared_ptr<SimOsVersion> os_version = std::make_shared<SimOsVersion>();
  std::shared_ptr<SimScreenSnapshot> screen_snapshot = std::make_shared<SimScreenSnapshot>();

  // The one place the simulated services are put together.
  Services services() const;
  // The launch, the single-instance channel and the quit requests, as start-up gets them first.
  LaunchServices launch_services() const;
};

}  // namespace platform::sim
