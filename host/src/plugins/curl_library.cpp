#include "curl_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "host/function_at.hpp"

namespace host::updater {

namespace {

template <typename Function>
bool resolve(void* library, const char* name, Function& function, std::string& missing) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    missing = name;
    return false;
  }
  function = function_at<Function>(symbol);
  return true;
}

Result<CurlLibrary> load() {
  constexpr const char* file = "libcurl.so.4";
  void* library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Error{std::string("cannot load ") + file + ": " + ::dlerror()};
  CurlLibrary curl{};
  std::string missing;
  CURLcode (*global_init)(long) = nullptr;
  bool found = resolve(library, "curl_global_init", global_init, missing) &&
               resolve(library, "curl_easy_init", curl.easy_init, missing) &&
               resolve(library, "curl_easy_setopt", curl.easy_setopt, missing) &&
               resolve(library, "curl_easy_getinfo", curl.easy_getinfo, missing) &&
               resolve(library, "curl_easy_cleanup", curl.easy_cleanup, missing) &&
               resolve(library, "curl_easy_strerror", curl.easy_strerror, missing) &&
               resolve(library, "curl_multi_init", curl.multi_init, missing) &&
               resolve(library, "curl_multi_add_handle", curl.multi_add_handle, missing) &&
               resolve(library, "curl_multi_remove_handle", curl.multi_remove_handle, missing) &&
               resolve(library, "curl_multi_perform", curl.multi_perform, missing) &&
               resolve(library, "curl_multi_info_read", curl.multi_info_read, missing) &&
               resolve(library, "curl_multi_poll", curl.multi_poll, missing) &&
               resolve(library, "curl_multi_cleanup", curl.multi_cleanup, missing) &&
               resolve(library, "curl_slist_append", curl.slist_append, missing) &&
               resolve(library, "curl_slist_free_all", curl.slist_free_all, missing);
  // Kept loaded: the handles it made may outlive any one request.
  if (!found) return Error{std::string(file) + " has no " + missing};
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Error{std::string(file) + " could not be initialised"};
  return curl;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  static std::once_flag once;
  static Result<CurlLibrary> loaded = Error{"not loaded"};
  std::call_once(once, [] { loaded = load(); });
  if (!loaded) return loaded.error();
  return &loaded.value();
}

}  // namespace host::updater
