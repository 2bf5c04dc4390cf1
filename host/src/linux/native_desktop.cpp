#include "host/native_desktop.hpp"

#include "gtk_backend.hpp"

namespace host {

Result<std::shared_ptr<Backend>> open_native_desktop(const platform::Services& services) {
  return gtk::open_desktop(gtk::DesktopOptions{.known_folders = services.known_folders});
}

}  // namespace host
