// The whole program in one call, as tests run it: the executable makes the same two steps with the
// desktop module in between (src/main.cpp), and neither it nor the module needs this file.
#include "lib/launch.hpp"
#include "lib/run.hpp"

namespace pelora {

int run(platform::LaunchServices launch, ServicesMaker make_services, DesktopOpener open_desktop, std::FILE* error_stream) {
  if (auto over = claim_instance(launch, error_stream)) return *over;
  return run_watched(std::move(launch), [&](platform::LaunchServices instance) {
    return run_instance(std::move(instance), make_services, open_desktop, error_stream);
  });
}

}  // namespace pelora
