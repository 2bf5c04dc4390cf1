// What a launch of the program needs before it knows whether it is the instance: apart from the
// rest, so that the executable, which links only this, stays small (a hand-over loads nothing else).
#include "platform/linux/linux_forms.hpp"
#include "platform/services.hpp"

namespace platform {

LaunchServices native_launch_services() {
  return {.launch = linux_forms::this_launch(),
          .single_instance = linux_forms::unix_socket_single_instance(),
          .quit_signals = linux_forms::signal_quit_signals()};
}

}  // namespace platform
