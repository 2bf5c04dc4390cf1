#pragma once
// The framework's errors are the platform layer's: one error type from the OS facilities up.
#include "platform/result.hpp"

namespace host {

using platform::Error;
using platform::make_error;
using platform::ok;
using platform::Result;

}  // namespace host
