#pragma once
// The door of the desktop module. The program loads the GTK and WebKitGTK backend only once it is
// the instance: the engine's libraries cost a launch a quarter of a second of CPU, 35 MB and a
// thread before main, which a launch that only hands over to the running instance never needs.
#include <memory>

#include "host/backend.hpp"
#include "host/result.hpp"
#include "platform/services.hpp"

namespace host::desktop_module {

// Beside the program's executable.
inline constexpr const char* file_name = "pelora-desktop.so";
// The one function the module gives, found by this name; it fills `opened` as
// `open_native_desktop` answers.
inline constexpr const char* entry_name = "pelora_open_desktop_module";
using Entry = void (*)(const platform::Services& services, Result<std::shared_ptr<Backend>>& opened);

}  // namespace host::desktop_module
