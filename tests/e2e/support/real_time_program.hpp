// The program as a user starts it, on the system clock (frames and sound chunks are paced in real
// time), and the way from the updater window to the main window, for the suites that drive a page.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "host/app.hpp"
#include "host/clock.hpp"
#include "lib/run.hpp"
#include "support/desktop_driver.hpp"
#include "support/native_environment.hpp"

namespace pelora::e2e {

inline void start_real_time_program(std::optional<host::App>& app) {
  auto environment = native_environment();
  ASSERT_TRUE(environment) << environment.message() << "; run under scripts/desktop_session";
  pelora::StartupOptions options;
  options.environment = std::move(*environment);
  options.environment.clock = std::make_shared<host::SystemClock>();
  auto assembled = pelora::assemble(std::move(options));
  ASSERT_TRUE(assembled.app) << "start-up failed with " << assembled.exit_code;
  app.emplace(std::move(*assembled.app));
}

inline void continue_to_main(Driver& driver) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(driver.wait_loaded_and_shown("updater"));
  auto continued = driver.invoke("updater", "continue_without_startup_update");
  ASSERT_EQ(continued["ok"], true) << continued.dump();
  ASSERT_TRUE(driver.wait_loaded_and_shown("main", 60s)) << "the main window did not come up";
}

}  // namespace pelora::e2e
