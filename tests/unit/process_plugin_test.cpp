// The process plugin restarts the program when the main window's page asks; nothing else.
#include <gtest/gtest.h>

#include "host/app.hpp"
#include "host/plugins/plugins.hpp"
#include "host/sim/sim_backend.hpp"
#include "host/sim/sim_paths.hpp"
#include "pelora/config/app_context.hpp"

namespace {

TEST(ProcessPlugin, RestartIsServedToMainAndExitIsNot) {
  auto backend = std::make_shared<host::sim::SimBackend>();
  int restarts = 0;
  host::AppBuilder builder;
  builder.plugin(host::plugins::process());
  builder.setup([](host::AppHandle& handle) -> host::Result<void> {
    for (const char* label : {"main", "updater"}) {
      auto window = host::WindowBuilder(handle, label, host::WebviewUrl::app("/")).build();
      if (!window) return window.error();
    }
    return {};
  });
  host::Environment environment{backend, std::make_shared<host::FakeClock>(),
                                std::make_shared<host::sim::SimPaths>("/tmp/unused")};
  environment.restart_process = [&restarts] { ++restarts; };
  auto app = builder.build(pelora::config::generate_app_context(pelora::config::embedded_assets()), environment);
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app->start().ok());

  auto exit = backend->window("main")->invoke("plugin:process|exit");
  EXPECT_EQ(exit->value(), "Command plugin:process|exit not allowed by ACL");
  auto from_updater = backend->window("updater")->invoke("plugin:process|restart");
  EXPECT_FALSE(from_updater->ok());
  EXPECT_EQ(restarts, 0);

  auto restart = backend->window("main")->invoke("plugin:process|restart");
  EXPECT_TRUE(restart->ok());
  EXPECT_EQ(restarts, 1);
}

}  // namespace
