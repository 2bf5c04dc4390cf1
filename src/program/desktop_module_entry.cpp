// The desktop module's side of its door (desktop_module.hpp).
#include <type_traits>
#include <utility>

#include "host/native_desktop.hpp"
#include "lib/run.hpp"
#include "program/desktop_module.hpp"

extern "C" __attribute__((visibility("default"))) const char* pelora_desktop_module_build() { return PELORA_BUILD_IDENTITY; }

extern "C" __attribute__((visibility("default"))) int pelora_desktop_module_run(platform::LaunchServices& launch,
                                                                               std::FILE* error_stream) {
  return pelora::run_instance(std::move(launch), platform::native_services, host::open_native_desktop, error_stream);
}

// The signatures the executable expects.
static_assert(std::is_same_v<decltype(&pelora_desktop_module_build), pelora::desktop_module::BuildIdentity>);
static_assert(std::is_same_v<decltype(&pelora_desktop_module_run), pelora::desktop_module::Entry>);
