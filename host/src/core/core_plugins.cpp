#include "core_plugins.hpp"

#include "app_shared.hpp"

namespace host {

void register_core_plugins(AppShared& app) {
  (void)app;
  // Each core module adds one line here: app.plugins.push_back(make_…_module());
}

}  // namespace host
