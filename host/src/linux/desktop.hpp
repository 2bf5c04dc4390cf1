#pragma once
// The real Linux desktop as the program's start-up sees it: no toolkit types here.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "host/app.hpp"
#include "host/backend.hpp"

namespace host::gtk {

struct DesktopOptions {
  // Where the web views keep their storage (local storage, cookies, caches); asked when the first
  // web view is made, so that it may depend on the application identifier. A failure or an empty
  // function leaves the engine's own default folders.
  std::function<Result<std::filesystem::path>()> web_data_dir;
};

// Opens the display and prepares GTK; none when no display can be opened. Call on the thread
// that will run the event loop.
std::shared_ptr<Backend> open_desktop(DesktopOptions options = {});

// Downloads and local data from the XDG user folders, with the usual fallbacks under $HOME.
std::shared_ptr<PathResolver> xdg_paths();

// The whole desktop environment of the program: this backend with XDG folders, the system clock
// and a restart that starts the program again; none without a display.
std::optional<Environment> desktop_environment();

// Replaces the process image with a fresh start of the same program and arguments. Returns only
// when that fails.
void restart_process();

}  // namespace host::gtk
