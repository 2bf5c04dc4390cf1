// `open_native_desktop` for the program: the GTK and WebKitGTK backend is a module beside the
// executable, loaded on the first call (desktop_module.hpp says why) and never unloaded.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "../desktop_module.hpp"
#include "host/native_desktop.hpp"

namespace host {

namespace {

Result<desktop_module::Entry> load_module() {
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Error{"cannot find the program's own folder: " + error.message()};
  auto path = program.parent_path() / desktop_module::file_name;
  // Bound at once, so that a module that does not fit the program fails here, with the reason.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return Error{"cannot load the desktop module " + path.string() + ": " + ::dlerror()};
  void* entry = ::dlsym(module, desktop_module::entry_name);
  if (entry == nullptr) return Error{"the desktop module " + path.string() + " has no entry"};
  // POSIX lets a symbol's address be a function's; the copy says so without a cast C++ frowns on.
  desktop_module::Entry function = nullptr;
  static_assert(sizeof function == sizeof entry);
  std::memcpy(&function, &entry, sizeof function);
  return function;
}

}  // namespace

Result<std::shared_ptr<Backend>> open_native_desktop(const platform::Services& services) {
  static std::mutex loading;
  static std::optional<Result<desktop_module::Entry>> loaded;
  desktop_module::Entry entry = nullptr;
  {
    std::lock_guard lock(loading);
    if (!loaded) loaded.emplace(load_module());
    if (!*loaded) return loaded->error();
    entry = **loaded;
  }
  Result<std::shared_ptr<Backend>> opened = Error{"the desktop module did not answer"};
  entry(services, opened);
  return opened;
}

}  // namespace host
