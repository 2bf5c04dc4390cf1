#pragma once
// The program's environment on the simulated desktop and the simulated system: the backend, a
// clock, and every OS facility in its scriptable form, each kept typed for the test.
#include <filesystem>
#include <memory>

#include "host/app.hpp"
#include "host/sim/sim_backend.hpp"
#include "platform/sim/sim_services.hpp"

namespace pelora::testing {

struct SimulatedEnvironment {
  // Known folders live under `root`.
  explicit SimulatedEnvironment(std::filesystem::path root = "/tmp/unused",
                                std::shared_ptr<host::Clock> with_clock = std::make_shared<host::FakeClock>())
      : clock(std::move(with_clock)), system(std::move(root)) {}

  std::shared_ptr<host::sim::SimBackend> backend = std::make_shared<host::sim::SimBackend>();
  std::shared_ptr<host::Clock> clock;
  platform::sim::SimServices system;

  host::Environment environment() const { return host::Environment{backend, clock, system.services()}; }
};

}  // namespace pelora::testing
