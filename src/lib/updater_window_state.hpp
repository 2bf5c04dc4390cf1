#pragma once
// What the "updater" window is told while the startup update flow runs, and how it gets there:
// one script evaluated in the window's page per state, posted to the main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"

namespace pelora {

enum class UpdaterPhase { Checking, Downloading, Installing, Ready, Retrying };

std::string_view updater_phase_text(UpdaterPhase phase);
// "https://" + the product site host + "/desktop.html"
const std::string& manual_download_url();

struct UpdaterWindowState {
  UpdaterWindowState(UpdaterPhase phase, std::string title, std::string detail);

  UpdaterPhase phase;
  std::string title;
  std::string detail;
  std::optional<double> progress;  // percent, 0 to 100
  std::optional<std::uint64_t> retry_in_seconds;
  bool can_continue = false;
  std::string manual_url;
};

UpdaterWindowState checking_state();
UpdaterWindowState download_started_state(std::string_view version);
UpdaterWindowState download_progress_state(std::uint64_t downloaded, std::optional<std::uint64_t> total);
UpdaterWindowState installing_state();
UpdaterWindowState up_to_date_state();
UpdaterWindowState installed_state();
UpdaterWindowState retrying_state(std::string failure_text, std::uint64_t seconds_left, bool can_continue);
UpdaterWindowState skipped_state();

// The downloaded share in percent, clamped to 0..100; none while the total is unknown or 0.
std::optional<double> download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total);
std::string format_download_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total);
std::string format_byte_size(std::uint64_t bytes);

// Compact JSON with the keys in the page's order; absent values as null. Bytes that are not
// UTF-8 (an error text from outside) become U+FFFD rather than losing the whole state.
std::string updater_state_json(const UpdaterWindowState& state);
std::string updater_state_script(const std::string& state_json);

// Fire and forget from any thread: every failure on the way to the page is dropped.
void set_updater_window_state(const host::AppHandle& app, UpdaterWindowState state);
// Main thread: evaluates `script` in the "updater" window, if there is one.
void push_updater_state(const host::AppHandle& app, const std::string& script);

}  // namespace pelora
