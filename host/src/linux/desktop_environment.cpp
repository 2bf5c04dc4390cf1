#include "desktop.hpp"
#include "host/clock.hpp"

namespace host::gtk {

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
  return environment;
}

}  // namespace host::gtk
