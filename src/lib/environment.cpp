/*
 * Chooses the desktop the process runs on: an opener stored by install_desktop is tried first, and
 * the simulated backend is built when none is stored or it yields nothing. An opener installed
 * after default_environment has run does not change the environment already returned.
 */
#include "lib/environment.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "host/log.hpp"
#include "host/sim/sim_backend.hpp"
#include "host/sim/sim_paths.hpp"

namespace pelora {

namespace {
std::mutex opener_mutex;
DesktopOpener installed_opener;

host::Environment simulated_environment() {
  host::Environment environment;
  auto backend = std::make_shared<host::sim::SimBackend>();
  backend->set_log(stderr);
  environment.backend = backend;
  environment.clock = std::make_shared<host::SystemClock>();
  // HOME may be unset; the temporary directory then stands in for it.
  const char* home = std::getenv("HOME");
  environment.paths = std::make_shared<host::sim::SimPaths>(home ? std::filesystem::path(home) : std::filesystem::temp_directory_path());
  return environment;
}
}  // namespace

void install_desktop(DesktopOpener opener) {
  std::lock_guard lock(opener_mutex);
  installed_opener = std::move(opener);
}

host::Environment default_environment() {
  DesktopOpener opener;
  {
    // Copied under the lock but called outside it, so an opener that itself calls install_desktop
    // does not deadlock.
    std::lock_guard lock(opener_mutex);
    opener = installed_opener;
  }
  if (opener) {
    if (auto environment = opener()) return std::move(*environment);
    host::log::warn("no display to open; running on the simulated desktop");
  }
  return simulated_environment();
}

}  // namespace pelora
