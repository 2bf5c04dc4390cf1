#pragma once
// An application on the simulated desktop with the updater plugin, its configuration, a fake
// clock for the network time-outs and a recording installer. It has one window, "main", from
// which tests call the plugin's commands as the page does.
#include <memory>
#include <optional>

#include "host/app.hpp"
#include "host/plugins/updater.hpp"
#include "host/sim/sim_backend.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/recording_installer.hpp"

namespace pelora::testing {

// Short enough for tests; the fake clock decides when the stall time-out passes.
inline host::updater::UpdaterSettings test_updater_settings() {
  host::updater::UpdaterSettings settings;
  settings.allow_loopback_http = true;
  settings.connect_timeout = std::chrono::seconds(2);
  settings.stall_timeout = std::chrono::seconds(10);
  return settings;
}

struct UpdaterTestApp {
  std::shared_ptr<host::sim::SimBackend> backend = std::make_shared<host::sim::SimBackend>();
  std::shared_ptr<host::FakeClock> clock = std::make_shared<host::FakeClock>();
  std::shared_ptr<platform::sim::RecordingInstaller> installer = std::make_shared<platform::sim::RecordingInstaller>();
  std::optional<host::App> app;
  std::string failure;  // why the application could not be made

  // `config` is the plugin configuration (null: none); `version` the running package version.
  UpdaterTestApp(host::Json config, host::updater::UpdaterSettings settings = test_updater_settings(),
                 const std::string& version = "0.16.1") {
    if (!settings.installer) settings.installer = installer;
    host::AppBuilder builder;
    builder.plugin(host::updater::make_updater_plugin(std::move(settings)));
    builder.setup([](host::AppHandle& handle) -> host::Result<void> {
      auto window = host::WindowBuilder(handle, "main", host::WebviewUrl::app("/auth")).build();
      if (!window) return window.error();
      return {};
    });
    host::AppContext context;
    if (!config.is_null()) context.config.plugins["updater"] = std::move(config);
    auto parsed = host::parse_semantic_version(version);
    if (!parsed) {
      failure = "bad version " + version;
      return;
    }
    context.package_info.version = *parsed;
    host::Environment environment{backend, clock, platform::sim::SimServices("/tmp/unused").services()};
    auto built = builder.build(std::move(context), environment);
    if (!built) {
      failure = built.message();
      return;
    }
    app.emplace(std::move(*built));
    if (auto started = app->start(); !started) failure = started.message();
  }

  host::AppHandle handle() const { return app->handle(); }
  host::updater::UpdaterPlugin* plugin() const { return host::updater::find_updater_plugin(handle()); }
  host::Result<std::unique_ptr<host::updater::Updater>> updater() const { return plugin()->updater(handle()); }
  std::shared_ptr<host::sim::SimWindow> main() const { return backend->window("main"); }
};

// A plugin configuration with one endpoint and a key.
inline host::Json updater_config(const std::string& endpoint, const std::string& pubkey,
                                 const std::string& install_mode = "passive") {
  return host::Json{{"endpoints", host::Json::array({endpoint})},
                    {"pubkey", pubkey},
                    {"windows", {{"installMode", install_mode}}}};
}

}  // namespace pelora::testing
