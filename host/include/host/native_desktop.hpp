#pragma once
// This system's real desktop, for the program's entry point. The desktop backend implements it
// (src/linux: GTK 3 + WebKitGTK 4.1; tests link it), and the program has its own form that loads
// that backend as a module on the first call (src/linux/module); the framework core carries none.
#include <memory>

#include "host/backend.hpp"
#include "host/result.hpp"
#include "platform/services.hpp"

namespace host {

// Opens the display on the calling thread, which then runs the event loop. Fails with the reason
// when there is no display to open.
Result<std::shared_ptr<Backend>> open_native_desktop(const platform::Services& services);

}  // namespace host
