#include "lib/launch.hpp"

#include "host/log.hpp"
#include "pelora/build_settings.hpp"

namespace pelora {

std::string single_instance_name() { return std::string(build::identifier) + "-sim"; }

std::optional<int> claim_instance(platform::LaunchServices& launch, std::FILE* error_stream) {
  host::log::configure_from_environment();
  // The hand-over comes first: a launch that only passes its arguments on makes no other service,
  // starts no thread and opens no connection but the one to the running instance.
  if (!launch.single_instance) return std::nullopt;
  using Claim = platform::SingleInstance::Claim;
  auto claimed = launch.single_instance->claim(single_instance_name(), launch.launch);
  switch (claimed.claim) {
    case Claim::HandedOver:
      host::log::info("handed this launch to the running instance");
      return 0;
    case Claim::NotTaken:
      // Starting beside a live instance would give the user a second tray icon and window.
      std::fprintf(error_stream, "unable to hand this launch to the running instance: %s\n", claimed.failure.c_str());
      return fatal_exit_code;
    case Claim::Unavailable:
      host::log::warn("the single-instance check failed, starting anyway: {}", claimed.failure);
      return std::nullopt;
    case Claim::First:
      if (!claimed.failure.empty()) host::log::warn("starting as the instance, but {}", claimed.failure);
      return std::nullopt;
  }
  return std::nullopt;
}

int run_watched(platform::LaunchServices launch, const std::function<int(platform::LaunchServices)>& instance) {
  // Before the other services and the desktop start threads, which inherit what it sets up (the
  // instance's listener, started by the claim, keeps the signals off by itself).
  auto quit_signals = launch.quit_signals;
  if (quit_signals) quit_signals->watch();
  int code = instance(std::move(launch));
  // The waiter is the last thread of ours: none may be left running while the process ends.
  if (quit_signals) quit_signals->stop();
  return code;
}

}  // namespace pelora
