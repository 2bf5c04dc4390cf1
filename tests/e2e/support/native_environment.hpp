#pragma once
// The real desktop on this system's own services, as the program's entry point puts them
// together: the error says why there is none.
#include <memory>

#include "host/app.hpp"
#include "host/native_desktop.hpp"
#include "platform/services.hpp"

namespace pelora::e2e {

inline host::Result<host::Environment> native_environment() {
  auto services = platform::native_services();
  auto backend = host::open_native_desktop(services);
  if (!backend) return backend.error();
  return host::Environment{std::move(*backend), std::make_shared<host::SystemClock>(), std::move(services)};
}

}  // namespace pelora::e2e
