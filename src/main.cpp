#include "host/native_desktop.hpp"
#include "lib/run.hpp"
#include "platform/services.hpp"

int main(int, char**) {
  return pelora::run(platform::native_launch_services(), platform::native_services, host::open_native_desktop);
}
