#pragma once
#include "host/app.hpp"

namespace pelora {

// The desktop this process runs on: the real backend where one is built and a display is
// there, the simulated desktop otherwise.
host::Environment default_environment();

}  // namespace pelora
