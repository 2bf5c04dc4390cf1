// The executable holds the launch alone: the hand-over to a running instance, and the loading of
// the desktop module that is the rest of the program once this process is the instance.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "host/function_at.hpp"
#include "lib/launch.hpp"
#include "program/desktop_module.hpp"

namespace {

int run_desktop_module(platform::LaunchServices launch, std::FILE* error_stream) {
  namespace module = pelora::desktop_module;
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::fprintf(error_stream, "unable to open the desktop: cannot find the program's own folder: %s\n",
                 error.message().c_str());
    return pelora::fatal_exit_code;
  }
  const auto path = (program.parent_path() / module::file_name).string();
  // Bound at once, so that a module that does not fit fails here, with the reason.
  void* loaded = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (loaded == nullptr) {
    std::fprintf(error_stream, "unable to open the desktop: cannot load the desktop module %s: %s\n", path.c_str(),
                 ::dlerror());
    return pelora::fatal_exit_code;
  }
  void* identity = ::dlsym(loaded, module::build_identity_name);
  void* entry = ::dlsym(loaded, module::entry_name);
  const char* built = identity ? host::function_at<module::BuildIdentity>(identity)() : "none";
  // A module of another build shares none of this executable's objects safely: its entry is never
  // called. The identity can only be asked once the module is loaded, so by now its static
  // initialisers, and those of the libraries it brought, have run.
  if (entry == nullptr || std::string(built) != PELORA_BUILD_IDENTITY) {
    std::fprintf(error_stream,
                 "unable to open the desktop: the desktop module %s comes from another build of the program (%s, "
                 "this program %s)\n",
                 path.c_str(), built, PELORA_BUILD_IDENTITY);
    return pelora::fatal_exit_code;
  }
  return host::function_at<module::Entry>(entry)(launch, error_stream);
}

}  // namespace

int main(int, char**) {
  auto launch = platform::native_launch_services();
  if (auto over = pelora::claim_instance(launch, stderr)) return *over;
  return pelora::run_watched(std::move(launch),
                             [](platform::LaunchServices instance) { return run_desktop_module(std::move(instance), stderr); });
}
