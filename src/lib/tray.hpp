#pragma once
#include "host/app.hpp"

namespace pelora {

host::Result<void> create_tray(host::AppHandle& app);

}  // namespace pelora
