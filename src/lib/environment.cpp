#include "lib/environment.hpp"

#include <cstdlib>
#include <filesystem>

#include "host/sim/sim_backend.hpp"
#include "host/sim/sim_paths.hpp"

namespace pelora {

host::Environment default_environment() {
  host::Environment environment;
  auto backend = std::make_shared<host::sim::SimBackend>();
  backend->set_log(stderr);
  environment.backend = backend;
  environment.clock = std::make_shared<host::SystemClock>();
  const char* home = std::getenv("HOME");
  environment.paths = std::make_shared<host::sim::SimPaths>(home ? std::filesystem::path(home) : std::filesystem::temp_directory_path());
  return environment;
}

}  // namespace pelora
