#pragma once
// The whole program assembled on the simulated desktop with a fake clock, started by hand.
#include <filesystem>
#include <memory>

#include "lib/run.hpp"
#include "lib/update_flow.hpp"
#include "support/simulated_environment.hpp"

namespace pelora::testing {

// Unit tests never reach the real update service: the updater is left without endpoints, so the
// startup flow ends as it does when no updater can be made.
inline StartupOptions without_update_service() {
  StartupOptions options;
  options.make_context = [](const config::EmbeddedAssetTable& assets) {
    auto context = config::generate_app_context(assets);
    auto updater = context.config.plugins.find("updater");
    if (updater != context.config.plugins.end() && updater->second.is_object())
      updater->second["endpoints"] = host::Json::array();
    return context;
  };
  return options;
}

struct SimProgram {
  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("pelora-test-" + std::to_string(::getpid()) + "-" +
                                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  std::shared_ptr<host::FakeClock> clock = std::make_shared<host::FakeClock>();
  SimulatedEnvironment simulated{root, clock};
  std::shared_ptr<host::sim::SimBackend> backend = simulated.backend;
  platform::sim::SimServices& system = simulated.system;
  std::optional<host::App> app;
  int exit_code = 0;
  std::string errors;  // what start-up wrote to standard error

  explicit SimProgram(StartupOptions options = without_update_service()) {
    std::filesystem::create_directories(root);
    options.environment = simulated.environment();
    std::FILE* err = std::tmpfile();
    options.error_stream = err;
    auto assembled = assemble(std::move(options));
    std::fflush(err);
    std::rewind(err);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, err)) > 0) errors.append(buffer, n);
    std::fclose(err);
    exit_code = assembled.exit_code;
    if (assembled.app) app.emplace(std::move(*assembled.app));
  }

  ~SimProgram() {
    app.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  host::AppHandle handle() const { return app->handle(); }
  host::Result<void> start() { return app->start(); }

  // The startup flow keeps the updater window up for its minimum time, asleep on the fake clock.
  // A test that counts the clock's sleepers lets that sleep run out first, so that every sleeper
  // it waits for is one of its own.
  bool end_the_startup_flow() {
    if (!clock->wait_for_sleepers(1)) return false;
    clock->advance(UPDATER_MIN_DISPLAY_SECS);
    return backend->pump_until([&] { return clock->sleepers() == 0 && backend->window("updater") == nullptr; });
  }
};

}  // namespace pelora::testing
