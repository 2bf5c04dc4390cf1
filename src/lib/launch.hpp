#pragma once
// A launch's first steps, before the rest of the program exists: the hand-over to a running
// instance, and the quit requests' waiter around whatever then runs as the instance. The
// executable holds these and the log; it loads the rest (the desktop module) only once it is the
// instance, so a launch that hands over loads no toolkit, web engine or service library.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "platform/services.hpp"

namespace pelora {

inline constexpr int fatal_exit_code = 101;

// The name the running instance is found by: the identifier with the "-sim" suffix.
std::string single_instance_name();

// Reads the log level, then claims the instance or hands this launch to the running one. An exit
// code when this launch is over: handed over (0), or not taken by a live instance (the fatal code,
// and a line on `error_stream`). None when this process is the instance.
std::optional<int> claim_instance(platform::LaunchServices& launch, std::FILE* error_stream);

// Runs `instance` with the quit requests watched: the waiter starts before anything of the
// instance starts a thread (they inherit the blocked signals), and is the last thread of ours to
// end.
int run_watched(platform::LaunchServices launch, const std::function<int(platform::LaunchServices)>& instance);

}  // namespace pelora
