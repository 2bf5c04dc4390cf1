#pragma once
// The startup update flow: before the main window exists, check for a newer release, download,
// verify and install it, retrying failed attempts after a count-down, then open the main window.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "host/plugins/updater.hpp"
#include "lib/startup_update_skip.hpp"

namespace pelora {

// The wait before the next attempt, by the failure count just reached (1 → 5 s, …, 6 and above
// → 120 s). Failed checks and failed downloads/installs each have their own count.
inline constexpr std::array<std::uint64_t, 6> UPDATE_RETRY_DELAYS_SECS = {5, 10, 20, 40, 80, 120};
// From this many failed checks in a row on, the window offers to continue without the update.
inline constexpr std::uint64_t CAN_CONTINUE_FAILURES = 3;
// The updater window stays up at least this long, so it never just flickers.
inline constexpr std::chrono::seconds UPDATER_MIN_DISPLAY_SECS{3};

inline constexpr std::string_view missing_public_key_marker = "PELORA_UPDATER_PUBLIC_KEY_MISSING";

std::uint64_t retry_delay_secs(std::uint64_t failures);
// The key the updater verifies with: the compiled one, or the marker when that is blank.
std::string updater_verification_key(std::string_view compiled_key);

// The updater's settings as the program ships them: the compiled verification key and the
// build's time limits. Plain http is never allowed.
host::updater::UpdaterSettings updater_settings();
// The updater plugin with `settings`.
host::Result<std::unique_ptr<host::Plugin>> build_updater_plugin(host::updater::UpdaterSettings settings = updater_settings());
// The retrying state's detail after a failed check, and after a failed download, verification or
// install; `error` is the updater's own text.
std::string check_failure_text(const std::string& error);
std::string install_failure_text(const std::string& error);
// The startup update flow; runs as a detached task on the runtime.
void run_startup_update(host::AppHandle app, std::shared_ptr<StartupUpdateSkip> skip);
// Shows the retrying state for r = delay … 1, a second each; returns early once the skip flag is seen.
void retry_countdown(const host::AppHandle& app, const StartupUpdateSkip& skip, std::uint64_t delay_secs,
                     const std::string& failure_text, bool can_continue);
// Posted when the flow ends: closes the updater window and opens the main window.
void close_updater_open_main(host::AppHandle& app);

}  // namespace pelora
