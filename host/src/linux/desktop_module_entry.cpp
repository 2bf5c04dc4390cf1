// The desktop module's entry (desktop_module.hpp). It calls the backend directly: in the module,
// `open_native_desktop` is the program's own, which loads this module.
#include <type_traits>

#include "desktop_module.hpp"
#include "gtk_backend.hpp"

extern "C" __attribute__((visibility("default"))) void pelora_open_desktop_module(
    const platform::Services& services, host::Result<std::shared_ptr<host::Backend>>& opened) {
  opened = host::gtk::open_desktop(host::gtk::DesktopOptions{.known_folders = services.known_folders});
}

// The signature the loader expects.
static_assert(std::is_same_v<decltype(&pelora_open_desktop_module), host::desktop_module::Entry>);
