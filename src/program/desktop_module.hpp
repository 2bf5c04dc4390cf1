#pragma once
// The door of the desktop module, which holds the whole program but its launch (lib/launch.hpp):
// the executable loads it only once it is the instance. A launch that hands over thus loads none
// of the toolkit, the web engine or the services' libraries, and a first launch loads them once.
#include <cstdio>

#include "platform/services.hpp"

namespace pelora::desktop_module {

// Beside the program's executable.
inline constexpr const char* file_name = "pelora-desktop.so";
// What the module gives, found by these names: the build it comes from, which must be the
// executable's own, and the program as the instance.
inline constexpr const char* build_identity_name = "pelora_desktop_module_build";
inline constexpr const char* entry_name = "pelora_desktop_module_run";
using BuildIdentity = const char* (*)();
using Entry = int (*)(platform::LaunchServices& launch, std::FILE* error_stream);

}  // namespace pelora::desktop_module
