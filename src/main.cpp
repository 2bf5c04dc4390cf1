#include "lib/environment.hpp"
#include "lib/run.hpp"
#if PELORA_GTK_DESKTOP
#include "desktop.hpp"
#endif

int main(int, char**) {
#if PELORA_GTK_DESKTOP
  pelora::install_desktop(host::gtk::desktop_environment);
#endif
  return pelora::run();
}
