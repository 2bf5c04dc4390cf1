#pragma once
#include "host/invoke.hpp"

namespace pelora::desktop_share {

// Asynchronous command: the raw body is the file, `x-pelora-file-name` its base64 name.
void desktop_share_file(host::Invoke& call);

}  // namespace pelora::desktop_share
