#pragma once
#include <functional>
#include <optional>

#include "host/app.hpp"

namespace pelora {

// Opens the real desktop; none when there is no display to open.
using DesktopOpener = std::function<std::optional<host::Environment>()>;

// Where the program links a real desktop backend, its entry point installs the opener here, so
// that the library (and the tests built on it) carries no toolkit.
void install_desktop(DesktopOpener opener);

// The desktop this process runs on: the installed real desktop when a display is there, the
// simulated desktop otherwise.
host::Environment default_environment();

}  // namespace pelora
