#pragma once
// One fresh start of the whole program per scenario, assembled exactly as the executable
// assembles it (the GTK backend, the compiled configuration, the embedded asset set). The
// program's clock stands still until a scenario moves it, so the startup update flow's count-
// downs and minimum display time never race the scenario, however slow the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "host/app.hpp"
#include "host/clock.hpp"
#include "lib/run.hpp"
#include "support/desktop_driver.hpp"
#include "support/native_environment.hpp"

namespace pelora::e2e {

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto environment = native_environment();
    ASSERT_TRUE(environment) << environment.message() << "; run under scripts/desktop_session";
    StartupOptions options;
    options.environment = std::move(*environment);
    options.environment.clock = clock_;
    auto assembled = assemble(std::move(options));
    ASSERT_TRUE(assembled.app) << "start-up failed with " << assembled.exit_code;
    app_.emplace(std::move(*assembled.app));
  }

  int run(const std::function<void(Driver&)>& scenario) { return run_scenario(*app_, scenario); }

  // The updater page's own command ends the startup update flow; the main window follows once
  // the flow's time has passed.
  void continue_to_main(Driver& driver) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(driver.wait_loaded_and_shown("updater"));
    auto continued = driver.invoke("updater", "continue_without_startup_update");
    ASSERT_EQ(continued["ok"], true) << continued.dump();
    for (int second = 0; second < 120 && !driver.window_exists("main"); ++second) {
      clock_->advance(1s);
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(driver.wait_loaded_and_shown("main", 60s)) << "the main window did not come up";
  }

  std::shared_ptr<host::FakeClock> clock_ = std::make_shared<host::FakeClock>();
  std::optional<host::App> app_;
};

}  // namespace pelora::e2e
