#pragma once
#include "host/invoke.hpp"

namespace pelora {

// Asynchronous commands; each answers the call itself.
void list_activity_processes(host::Invoke& call);
void extract_activity_process_icon(host::Invoke& call);

}  // namespace pelora
