#pragma once
// Every operating-system facility the program uses, in one object. Start-up first gets the two a
// launch needs to find out whether it is the instance (`native_launch_services`), and makes the
// rest (`native_services`) only once it is; tests build the simulated ones (platform/sim/
// sim_services.hpp). Program code reaches the system only through these.
#include <memory>

#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/file_system.hpp"
#include "platform/icons.hpp"
#include "platform/installer.hpp"
#include "platform/known_folders.hpp"
#include "platform/monitors.hpp"
#include "platform/notifications.hpp"
#include "platform/opener.hpp"
#include "platform/os_version.hpp"
#include "platform/processes.hpp"
#include "platform/quit_signals.hpp"
#include "platform/restarter.hpp"
#include "platform/screen_capture.hpp"
#include "platform/screen_snapshot.hpp"
#include "platform/share_sheet.hpp"
#include "platform/single_instance.hpp"
#include "platform/sound_capture.hpp"
#include "platform/top_level_windows.hpp"
#include "platform/url_schemes.hpp"

namespace platform {

// What a launch needs before anything else: how this process was started, the single-instance
// channel and the quit requests (watched once this process is the instance, before any other
// service starts a thread). Making them starts no thread and opens no connection, so that a launch
// which only hands over to the running instance costs nothing more.
struct LaunchServices {
  Launch launch;
  std::shared_ptr<SingleInstance> single_instance;
  std::shared_ptr<QuitSignals> quit_signals;
};

struct Services {
  std::shared_ptr<KnownFolders> known_folders;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<Restarter> restarter;
  std::shared_ptr<Installer> installer;
  std::shared_ptr<QuitSignals> quit_signals;
  // How this process was started.
  Launch launch;
  std::shared_ptr<SingleInstance> single_instance;
  std::shared_ptr<UrlSchemes> url_schemes;

  // Null until the issue that builds them: users must expect none.
  std::shared_ptr<Processes> processes;
  std::shared_ptr<Monitors> monitors;
  std::shared_ptr<TopLevelWindows> windows;
  std::shared_ptr<ScreenCapture> screen_capture;
  std::shared_ptr<SoundCapture> sound_capture;
  std::shared_ptr<ShareSheet> share_sheet;
  std::shared_ptr<Notifications> notifications;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<Autostart> autostart;
  std::shared_ptr<OsVersion> os_version;
  std::shared_ptr<Icons> icons;
  std::shared_ptr<FileSystem> file_system;
  std::shared_ptr<ScreenSnapshot> screen_snapshot;
};

// This system's own forms (src/linux/launch_services.cpp and services.cpp on Linux).
LaunchServices native_launch_services();
// Every other facility, made once this process is the instance (some start probes or threads of
// their own); the launch services move in.
Services native_services(LaunchServices launch = native_launch_services());

}  // namespace platform
