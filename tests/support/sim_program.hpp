#pragma once
// The whole program assembled on the simulated desktop with a fake clock, started by hand.
#include <filesystem>
#include <memory>

#include "host/sim/sim_backend.hpp"
#include "host/sim/sim_paths.hpp"
#include "lib/run.hpp"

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
  std::shared_ptr<host::sim::SimBackend> backend = std::make_shared<host::sim::SimBackend>();
  std::shared_ptr<host::FakeClock> clock = std::make_shared<host::FakeClock>();
  std::filesystem::path root;
  std::optional<host::App> app;
  int exit_code = 0;
  std::string errors;  // what start-up wrote to standard error

  explicit SimProgram(StartupOptions options = without_update_service()) {
    root = std::filesystem::temp_directory_path() / ("pelora-test-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(root);
    options.environment.backend = backend;
    options.environment.clock = clock;
    options.environment.paths = std::make_shared<host::sim::SimPaths>(root);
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
};

}  // namespace pelora::testing
