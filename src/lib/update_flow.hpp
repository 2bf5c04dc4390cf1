#pragma once
#include <memory>

#include "host/app.hpp"
#include "lib/startup_update_skip.hpp"

namespace pelora {

// The updater plugin with the compiled verification key.
host::Result<std::unique_ptr<host::Plugin>> build_updater_plugin();
// The startup update flow; runs as a detached task on the runtime.
void run_startup_update(host::AppHandle app, std::shared_ptr<StartupUpdateSkip> skip);
// Posted when the flow ends: closes the updater window and opens the main window.
void close_updater_open_main(host::AppHandle& app);

}  // namespace pelora
