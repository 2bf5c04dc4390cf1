// A desktop module of another build of the program: the executable must refuse it without calling
// its entry. Loading it to ask its identity runs its static initialisers, and says so.
#include <cstdio>
#include <cstdlib>

namespace {
const bool loaded = [] {
  std::fputs("the module of another build was loaded\n", stderr);
  return true;
}();
}  // namespace

extern "C" __attribute__((visibility("default"))) const char* pelora_desktop_module_build() { return "another-build"; }

extern "C" __attribute__((visibility("default"))) int pelora_desktop_module_run(void*, std::FILE*) {
  std::fputs("the module of another build ran\n", stderr);
  std::abort();
}
