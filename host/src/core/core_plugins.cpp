#include "core_plugins.hpp"

#include "app_module.hpp"
#include "app_shared.hpp"
#include "event_module.hpp"
#include "image_module.hpp"
#include "window_module.hpp"

namespace host {

void register_core_plugins(AppShared& app) {
  // Each core module adds one line here: app.plugins.push_back(make_…_module());
  app.plugins.push_back(make_app_module());
  app.plugins.push_back(make_event_module());
  app.plugins.push_back(make_window_module());
  app.plugins.push_back(make_image_module());
  app.plugins.push_back(make_resources_module());
}

}  // namespace host
