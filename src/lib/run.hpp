#pragma once
// Program start-up: assembling the application, building its context on a thread of its own,
// and the setup hook that runs when the event loop starts.
#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "host/app.hpp"
#include "host/plugins/updater.hpp"
#include "lib/launch.hpp"
#include "lib/update_flow.hpp"
#include "pelora/config/app_context.hpp"
#include "platform/services.hpp"

namespace pelora {

inline constexpr std::size_t context_thread_stack_size = 8 * 1024 * 1024;

struct StartupOptions {
  host::Environment environment;
  // Builds the application context; the real one is generate_app_context.
  std::function<host::AppContext(const config::EmbeddedAssetTable&)> make_context = config::generate_app_context;
  std::size_t context_stack_size = context_thread_stack_size;
  // What the updater plugin is built with; tests of the whole program against a loopback
  // update service allow plain http here.
  host::updater::UpdaterSettings updater = updater_settings();
  std::FILE* error_stream = stderr;
};

struct Assembled {
  std::optional<host::App> app;
  int exit_code = 0;  // meaningful when there is no app
};

host::AppBuilder make_app_builder(host::updater::UpdaterSettings updater = updater_settings());
// Steps up to building the application; a fatal failure writes its line and leaves no app.
Assembled assemble(StartupOptions options);
host::Result<void> setup_app(host::AppHandle& app, host::updater::UpdaterSettings updater);

// The whole program on the given environment; returns the process exit code.
int run_with(StartupOptions options);

// Opens the system's desktop for the program; fails with the reason when there is no display.
using DesktopOpener = std::function<host::Result<std::shared_ptr<host::Backend>>(const platform::Services&)>;
// Makes every other service of the system once this process is the instance; the launch services
// move in.
using ServicesMaker = std::function<platform::Services(platform::LaunchServices)>;
// The program once this process is the instance: the services, the desktop and the rest.
// Without a display, start-up fails like the other fatal start-up errors (exit code 101).
int run_instance(platform::LaunchServices launch, const ServicesMaker& make_services, const DesktopOpener& open_desktop,
                 std::FILE* error_stream);
// The whole program on a system: first the hand-over to a running instance, which ends with 0
// before any other service, thread or display exists (or with the fatal code when that instance
// does not take the launch); then, with the quit requests watched, `run_instance`.
int run(platform::LaunchServices launch, ServicesMaker make_services, DesktopOpener open_desktop,
        std::FILE* error_stream = stderr);

}  // namespace pelora
