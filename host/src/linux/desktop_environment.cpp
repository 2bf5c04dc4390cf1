#include <gio/gio.h>

#include "desktop.hpp"
#include "host/clock.hpp"

namespace host::gtk {

namespace {
// The opener plugin has already checked the address against its scope; the desktop's default
// handler for the scheme opens it.
Result<void> open_with_default_handler(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string message = error ? error->message : "no handler for the address";
  if (error) g_error_free(error);
  return Error{message};
}
}  // namespace

std::optional<Environment> desktop_environment() {
  auto paths = xdg_paths();
  // The web views keep their storage with the program's other local data.
  DesktopOptions options{.web_data_dir = [paths] { return paths->app_local_data_dir(); }};
  auto backend = open_desktop(std::move(options));
  if (!backend) return std::nullopt;
  Environment environment;
  environment.backend = std::move(backend);
  environment.clock = std::make_shared<SystemClock>();
  environment.paths = std::move(paths);
  environment.restart_process = restart_process;
  environment.open_url = open_with_default_handler;
  return environment;
}

}  // namespace host::gtk
