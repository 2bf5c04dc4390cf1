#pragma once
// This program's own process id (its windows and sound are kept out of what it captures).
#include <cstdint>

namespace platform {

std::uint32_t current_process_id();

}  // namespace platform
