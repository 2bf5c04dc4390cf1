// The process plugin restarts the program when the main window's page asks; nothing else.
#include <gtest/gtest.h>

#include "host/app.hpp"
#include "host/plugins/plugins.hpp"
#include "host/sim/sim_backend.hpp"
#include "platform/sim/sim_services.hpp"
#include "pelora/config/app_context.hpp"

namespace {

TEST(ProcessPlugin, RestartIsServedToMainAndExitIsNot) {
  auto backend = std::make_shared<host::sim::SimBackend>();
  platform::sim::SimServices system("/tmp/unused");
  host::AppBuilder builder;
  builder.plugin(host::plugins::process());
  builder.setup([](host::AppHandle& handle) -> host::Result<void> {
    for (const char* label : {"main", "updater"}) {
      auto window = host::WindowBuilder(handle, label, host::WebviewUrl::app("/")).build();
      if (!window) return window.error();
    }
    return {};
  });
  host::Environment environment{backend, std::make_shared<host::FakeClock>(), system.services()};
  auto app = builder.build(pelora::config::generate_app_context(pelora::config::embedded_assets()), environment);
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app->start().ok());

  auto exit = backend->window("main")->invoke("plugin:process|exit");
  EXPECT_EQ(exit->value(), "Command plugin:process|exit not allowed by ACL");
  auto from_updater = backend->window("updater")->invoke("plugin:process|restart");
  EXPECT_FALSE(from_updater->ok());
  EXPECT_EQ(system.restarter->restarts(), 0);

  auto restart = backend->window("main")->invoke("plugin:process|restart");
  EXPECT_TRUE(restart->ok());
  EXPECT_EQ(system.restarter->restarts(), 1);
}

}  // namespace
