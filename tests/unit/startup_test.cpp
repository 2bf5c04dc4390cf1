// Program start-up on the simulated desktop: what exists after setup, and every fatal path.
#include <gtest/gtest.h>

#include "desktop_capture/desktop_capture_state.hpp"
#include "lib/startup_update_skip.hpp"
#include "pelora/build_settings.hpp"
#include "support/http_test_server.hpp"
#include "support/sim_program.hpp"
#include "support/simulated_environment.hpp"

#include <thread>

namespace {

using pelora::testing::SimProgram;

TEST(Startup, PluginsRegisteredInOrderSingleInstanceLast) {
  auto builder = pelora::make_app_builder();
  EXPECT_EQ(builder.plugin_names(), (std::vector<std::string>{"clipboard-manager", "process", "notification", "opener",
                                                              "deep-link", "single-instance"}));
}

TEST(Startup, AfterSetupOnlyTheHiddenUpdaterWindowExists) {
  SimProgram program;
  ASSERT_TRUE(program.app.has_value()) << program.errors;
  ASSERT_TRUE(program.start().ok());
  auto handle = program.handle();

  EXPECT_EQ(program.backend->created_labels(), std::vector<std::string>{"updater"});
  EXPECT_FALSE(handle.get_window("main").has_value());
  auto updater = program.backend->window("updater");
  ASSERT_TRUE(updater);
  EXPECT_FALSE(updater->visible());
  EXPECT_TRUE(program.backend->tray());

  auto skip = handle.state<pelora::StartupUpdateSkip>();
  ASSERT_TRUE(skip);
  EXPECT_FALSE(skip->value.load());
  auto capture = handle.state<pelora::desktop_capture::DesktopCaptureState>();
  ASSERT_TRUE(capture);
  EXPECT_TRUE(capture->empty());
}

TEST(Startup, EveryStartBeginsWithAFreshSkipFlag) {
  for (int run = 0; run < 2; ++run) {
    SimProgram program;
    ASSERT_TRUE(program.start().ok());
    auto skip = program.handle().state<pelora::StartupUpdateSkip>();
    EXPECT_FALSE(skip->value.load());
    auto answer = program.backend->window("updater")->invoke("continue_without_startup_update");
    EXPECT_TRUE(answer->ok());
    EXPECT_TRUE(skip->value.load());
  }
}

TEST(Startup, ATrayFailureStopsSetupBeforeTheUpdaterWindow) {
  SimProgram program;
  program.backend->fail_tray_creation();
  auto started = program.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.message(), "Failed to setup app: error encountered during setup hook: tray unavailable");
  EXPECT_TRUE(program.backend->created_labels().empty());
}

TEST(Startup, AnUpdaterWindowFailureIsTheSetupFailure) {
  SimProgram program;
  program.backend->fail_window_creation("updater");
  auto started = program.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.message(),
            "Failed to setup app: error encountered during setup hook: failed to create window updater");
}

TEST(Startup, FailedSetupEndsRunWithFatalCode) {
  pelora::StartupOptions options;
  pelora::testing::SimulatedEnvironment simulated;
  simulated.backend->fail_tray_creation();
  options.environment = simulated.environment();
  std::FILE* err = std::tmpfile();
  options.error_stream = err;
  testing::internal::CaptureStderr();
  EXPECT_EQ(pelora::run_with(std::move(options)), 101);
  auto printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Failed to setup app: error encountered during setup hook: tray unavailable"), std::string::npos);
  std::fclose(err);
}

TEST(Startup, ContextThreadPanicIsFatalAndBuildsNothing) {
  pelora::StartupOptions options;
  options.make_context = [](const pelora::config::EmbeddedAssetTable&) -> host::AppContext {
    throw std::runtime_error("bad context");
  };
  SimProgram program(std::move(options));
  EXPECT_FALSE(program.app.has_value());
  EXPECT_EQ(program.exit_code, 101);
  EXPECT_NE(program.errors.find("panicked: bad context"), std::string::npos);
  EXPECT_NE(program.errors.find("the generated application context panicked during its creation"), std::string::npos);
  EXPECT_TRUE(program.backend->created_labels().empty());
}

TEST(Startup, ContextThreadThatCannotStartIsFatal) {
  pelora::StartupOptions options;
  options.context_stack_size = std::size_t(1) << 60;
  SimProgram program(std::move(options));
  EXPECT_FALSE(program.app.has_value());
  EXPECT_EQ(program.exit_code, 101);
  EXPECT_TRUE(program.errors.starts_with("unable to create thread with 8MiB stack: ")) << program.errors;
}

TEST(Startup, BuildFailureIsFatal) {
  pelora::StartupOptions options;
  options.environment.backend = nullptr;
  std::FILE* err = std::tmpfile();
  options.error_stream = err;
  auto assembled = pelora::assemble(std::move(options));
  EXPECT_FALSE(assembled.app.has_value());
  EXPECT_EQ(assembled.exit_code, 101);
  std::rewind(err);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, err), nullptr);
  EXPECT_EQ(std::string(line), "error while building Pelora desktop: no desktop backend\n");
  std::fclose(err);
}

std::string read_all(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

// Without a display the program stops at once with the reason, as after any fatal start-up error,
// and the system's quit requests are already taken by then.
TEST(Startup, WithoutADisplayStartUpFailsWithTheReason) {
  pelora::testing::SimulatedEnvironment simulated;
  bool watching_when_opened = false;
  std::FILE* err = std::tmpfile();
  int code = pelora::run(
      simulated.system.launch_services(), [&](platform::LaunchServices) { return simulated.system.services(); },
      [&](const platform::Services& services) -> host::Result<std::shared_ptr<host::Backend>> {
        watching_when_opened = simulated.system.quit_signals->watching();
        EXPECT_EQ(services.opener, simulated.system.opener) << "the desktop is opened on the services given";
        return host::Error{"no display: neither DISPLAY nor WAYLAND_DISPLAY is set"};
      },
      err);
  EXPECT_EQ(code, 101);
  EXPECT_EQ(read_all(err), "unable to open the desktop: no display: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
  EXPECT_TRUE(watching_when_opened);
  EXPECT_TRUE(simulated.system.quit_signals->stopped()) << "the waiter is not left running";
  EXPECT_TRUE(simulated.backend->created_labels().empty());
  std::fclose(err);
}

// A quit request from the system (Ctrl-C, a polite kill) ends the running program with exit code 0;
// once the loop has ended, requests are no longer taken by it.
TEST(Startup, TheSystemsQuitRequestEndsTheProgram) {
  auto options = pelora::testing::without_update_service();
  pelora::testing::SimulatedEnvironment simulated;
  options.environment = simulated.environment();
  std::FILE* err = std::tmpfile();
  options.error_stream = err;
  std::thread system([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!simulated.backend->window("updater") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(simulated.system.quit_signals->deliver("SIGTERM")) << "no handler while the program runs";
  });
  EXPECT_EQ(pelora::run_with(std::move(options)), 0);
  system.join();
  EXPECT_FALSE(simulated.system.quit_signals->deliver("SIGTERM"));
  std::fclose(err);
}

// The program as built, with its updater pointed at a loopback update service.
pelora::StartupOptions with_update_service(const std::string& endpoint) {
  pelora::StartupOptions options;
  options.make_context = [endpoint](const pelora::config::EmbeddedAssetTable& assets) {
    auto context = pelora::config::generate_app_context(assets);
    context.config.plugins["updater"] = host::Json{{"endpoints", host::Json::array({endpoint})}};
    return context;
  };
  options.updater.allow_loopback_http = true;
  return options;
}

// The shipped program never fetches plain http, wherever its endpoint points; the time limits are
// the build's.
TEST(Startup, TheProgramsUpdaterRefusesPlainHttpAndKeepsTheBuildsLimits) {
  auto settings = pelora::updater_settings();
  EXPECT_FALSE(settings.allow_loopback_http);
  EXPECT_EQ(settings.check_deadline, std::chrono::seconds(pelora::build::updater_check_deadline_secs));
  EXPECT_EQ(settings.min_download_bytes_per_sec, pelora::build::updater_min_download_bytes_per_sec);
  EXPECT_EQ(settings.min_download_rate_window, std::chrono::seconds(pelora::build::updater_min_download_rate_window_secs));

  pelora::StartupOptions options = pelora::testing::without_update_service();
  auto make_context = options.make_context;
  options.make_context = [make_context](const pelora::config::EmbeddedAssetTable& assets) {
    auto context = make_context(assets);
    context.config.plugins["updater"]["endpoints"] = host::Json::array({"http://127.0.0.1:9/releases"});
    return context;
  };
  SimProgram program(std::move(options));
  ASSERT_TRUE(program.start().ok());
  auto* plugin = host::updater::find_updater_plugin(program.handle());
  ASSERT_NE(plugin, nullptr);
  auto updater = plugin->updater(program.handle());
  ASSERT_FALSE(updater.ok());
  EXPECT_EQ(updater.message(), "the updater endpoint cannot be used: the updater fetches only https addresses: "
                               "http://127.0.0.1:9/releases");
}

constexpr const char* release_path = "/desktop/releases/windows/x86_64/0.16.1";

struct UpdaterStates {
  std::shared_ptr<host::sim::SimWindow> window;
  std::vector<host::Json> seen() const {
    std::vector<host::Json> states;
    const std::string prefix = "window.__peloraSetUpdaterState?.(";
    for (const auto& script : window->scripts())
      states.push_back(host::Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2)));
    return states;
  }
};

TEST(Startup, UpdateFlowEndingOpensTheMainWindowAndQuitEndsWithZero) {
  pelora::testing::HttpTestServer service;
  service.answer(release_path, {204, "", {}});
  SimProgram program(with_update_service(service.url("/desktop/releases/{{target}}/{{arch}}/{{current_version}}")));
  ASSERT_TRUE(program.start().ok());
  UpdaterStates updater{program.backend->window("updater")};

  // Nothing newer: the up-to-date state, then the main window once the updater window has been
  // up for 3 s.
  ASSERT_TRUE(program.clock->wait_for_sleepers(1));
  program.backend->pump();
  auto states = updater.seen();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["phase"], "checking");
  EXPECT_EQ(states[1]["detail"], "Установлена актуальная версия.");
  program.clock->advance(std::chrono::seconds(3));
  ASSERT_TRUE(program.backend->pump_until([&] { return program.backend->window("main") != nullptr; }));
  EXPECT_EQ(program.backend->window("updater"), nullptr);
  auto main = program.backend->window("main");
  EXPECT_FALSE(main->visible());
  main->finish_load();
  EXPECT_TRUE(main->visible());

  EXPECT_TRUE(main->invoke("quit_app")->ok());
  EXPECT_EQ(program.backend->exit_code(), 0);
}

TEST(Startup, AnUpdateThatFailsVerificationCountsDownUntilTheUserContinues) {
  pelora::testing::HttpTestServer service;
  host::Json release{{"version", "0.17.0"}, {"url", service.url("/pelora-setup.exe")}, {"signature", "c2lnbmF0dXJl"}};
  service.answer(release_path, {200, release.dump(), {{"Content-Type", "application/json"}}});
  service.answer("/pelora-setup.exe", {200, "MZ installer", {}});
  SimProgram program(with_update_service(service.url(release_path)));
  ASSERT_TRUE(program.start().ok());
  auto window = program.backend->window("updater");
  UpdaterStates updater{window};

  // Test builds carry no verification key, so the downloaded file cannot be verified.
  ASSERT_TRUE(program.clock->wait_for_sleepers(1));
  program.backend->pump();
  auto states = updater.seen();
  ASSERT_FALSE(states.empty());
  const auto& retrying = states.back();
  EXPECT_EQ(retrying["phase"], "retrying");
  EXPECT_EQ(retrying["retryInSeconds"], 5);
  EXPECT_EQ(retrying["canContinue"], false);
  EXPECT_TRUE(retrying["detail"].get<std::string>().starts_with("Не удалось скачать или установить обновление: "))
      << retrying["detail"];
  EXPECT_EQ(states[states.size() - 2]["phase"], "installing");

  ASSERT_TRUE(window->invoke("continue_without_startup_update")->ok());
  program.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(program.backend->pump_until([&] { return updater.seen().size() == states.size() + 1; }));
  EXPECT_EQ(updater.seen().back()["title"], "Открываем Pelora");
  // One second into the count-down: the window stays up until 3 s have passed.
  ASSERT_TRUE(program.clock->wait_for_sleepers(1));
  program.clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(program.backend->pump_until([&] { return program.backend->window("main") != nullptr; }));
  EXPECT_EQ(service.requests().size(), 2u) << "no second attempt";
}

}  // namespace
