#pragma once
#include "host/invoke.hpp"

namespace pelora {

// The program's command handler: true for the thirteen own command names (the call is then
// answered by the command), false for every other name.
bool invoke_handler(host::Invoke& call);

}  // namespace pelora
