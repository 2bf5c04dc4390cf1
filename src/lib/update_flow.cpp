#include "lib/update_flow.hpp"

#include <future>
#include <limits>

#include "host/log.hpp"
#include "host/plugins/updater.hpp"
#include "lib/updater_window_state.hpp"
#include "lib/windows.hpp"
#include "pelora/build_settings.hpp"

namespace pelora {

namespace {

using host::updater::Update;
using host::updater::Updater;

// The updater's operations wait on the network or the installer: they run on the blocking pool
// while this task waits for them. A task that cannot run comes back as its error text.
template <typename T, typename F>
host::Result<T> on_blocking_pool(host::Runtime& runtime, F work) {
  auto pending = runtime.spawn_blocking(std::move(work));
  try {
    auto done = pending.get();
    if (!done) return done.error();
    return std::move(done.value());
  } catch (const std::future_error&) {  // dropped unstarted by a stopping runtime
    return host::Error{"the application is shutting down"};
  }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct FailureCounts {
  std::uint64_t check = 0;    // reset whenever a check finds an update
  std::uint64_t install = 0;  // downloads, verifications and installs; never reset
};

enum class AttemptOutcome { Finished, CountedDown, Restarted };

// One pass from the check to the install. The updater and the update live only for this attempt.
AttemptOutcome run_attempt(host::AppHandle& app, const StartupUpdateSkip& skip, FailureCounts& failures) {
  set_updater_window_state(app, checking_state());

  auto* plugin = host::updater::find_updater_plugin(app);
  if (!plugin) return AttemptOutcome::Finished;
  auto created = plugin->updater(app);
  // Without an updater there is nothing to retry: the window keeps its checking state until it closes.
  if (!created) {
    host::log::error("no update check: the updater cannot be made: {}", created.message());
    return AttemptOutcome::Finished;
  }
  Updater& updater = **created;

  host::Runtime& runtime = app.runtime();
  host::log::info("checking for updates");
  auto checked = on_blocking_pool<std::optional<Update>>(runtime, [&] { return updater.check(); });
  if (!checked) {
    failures.check = saturating_add(failures.check, 1);
    host::log::warn("update check failed (failure {} in a row): {}", failures.check, checked.message());
    retry_countdown(app, skip, retry_delay_secs(failures.check), check_failure_text(checked.message()),
                    failures.check >= CAN_CONTINUE_FAILURES);
    return AttemptOutcome::CountedDown;
  }
  if (!checked->has_value()) {
    host::log::info("no update: this version is the newest");
    set_updater_window_state(app, up_to_date_state());
    return AttemptOutcome::Finished;
  }
  const Update& update = **checked;
  failures.check = 0;
  host::log::info("update {} found; downloading {}", update.version, update.download_url);
  set_updater_window_state(app, download_started_state(update.version));

  std::uint64_t downloaded = 0;
  auto bytes = on_blocking_pool<host::Bytes>(runtime, [&] {
    return updater.download(
        update,
        [&](std::uint64_t chunk_length, std::optional<std::uint64_t> total) {
          downloaded = saturating_add(downloaded, chunk_length);
          set_updater_window_state(app, download_progress_state(downloaded, total));
        },
        [&] { set_updater_window_state(app, installing_state()); });
  });
  host::Result<void> installed = bytes ? on_blocking_pool<void>(runtime, [&] { return updater.install(update, *bytes); })
                                       : host::Result<void>(bytes.error());
  if (installed) {
    host::log::info("update {} installed; restarting", update.version);
    set_updater_window_state(app, installed_state());
    app.restart();
    return AttemptOutcome::Restarted;
  }
  failures.install = saturating_add(failures.install, 1);
  host::log::warn("update {} could not be {} (failure {}): {}", update.version, bytes ? "installed" : "downloaded",
                  failures.install, installed.message());
  retry_countdown(app, skip, retry_delay_secs(failures.install), install_failure_text(installed.message()), false);
  return AttemptOutcome::CountedDown;
}

bool skip_requested(const StartupUpdateSkip& skip) { return skip.value.load(); }

}  // namespace

std::uint64_t retry_delay_secs(std::uint64_t failures) {
  if (failures == 0) failures = 1;
  if (failures > UPDATE_RETRY_DELAYS_SECS.size()) return UPDATE_RETRY_DELAYS_SECS.back();
  return UPDATE_RETRY_DELAYS_SECS[failures - 1];
}

std::string updater_verification_key(std::string_view compiled_key) {
  if (compiled_key.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::string(missing_public_key_marker);
  return std::string(compiled_key);
}

std::string check_failure_text(const std::string& error) {
  return "Проверка обновлений не удалась: " + error + ". Повторим попытку автоматически.";
}

std::string install_failure_text(const std::string& error) {
  return "Не удалось скачать или установить обновление: " + error + ". Повторим попытку автоматически.";
}

host::updater::UpdaterSettings updater_settings() {
  host::updater::UpdaterSettings settings;
  settings.pubkey = updater_verification_key(build::updater_public_key);
  settings.check_deadline = std::chrono::seconds(build::updater_check_deadline_secs);
  settings.min_download_bytes_per_sec = build::updater_min_download_bytes_per_sec;
  settings.min_download_rate_window = std::chrono::seconds(build::updater_min_download_rate_window_secs);
  return settings;
}

host::Result<std::unique_ptr<host::Plugin>> build_updater_plugin(host::updater::UpdaterSettings settings) {
  return std::unique_ptr<host::Plugin>(host::updater::make_updater_plugin(std::move(settings)));
}

void retry_countdown(const host::AppHandle& app, const StartupUpdateSkip& skip, std::uint64_t delay_secs,
                     const std::string& failure_text, bool can_continue) {
  for (std::uint64_t left = delay_secs; left > 0; --left) {
    if (skip_requested(skip)) return;
    set_updater_window_state(app, retrying_state(failure_text, left, can_continue));
    if (!app.runtime().sleep(std::chrono::seconds(1))) return;  // the runtime is stopping
  }
}

void close_updater_open_main(host::AppHandle& app) {
  if (auto updater = app.get_window("updater")) (void)updater->close();
  (void)create_main_window(app);
}

void run_startup_update(host::AppHandle app, std::shared_ptr<StartupUpdateSkip> skip) {
  host::Runtime& runtime = app.runtime();
  const host::SteadyTime started = runtime.clock().steady_now();
  FailureCounts failures;

  if (skip_requested(*skip)) {
    host::log::info("startup update skipped");
    set_updater_window_state(app, skipped_state());
  } else {
    for (;;) {
      auto outcome = run_attempt(app, *skip, failures);
      if (outcome == AttemptOutcome::Restarted) return;
      if (outcome == AttemptOutcome::Finished) break;
      // The program is ending: no more attempts, and no main window to open.
      if (runtime.stop_token().stop_requested()) return;
      if (skip_requested(*skip)) {
        host::log::info("startup update skipped");
        set_updater_window_state(app, skipped_state());
        break;
      }
    }
  }

  // A plain sleep on this worker: the window must not vanish the instant it appeared.
  auto elapsed = runtime.clock().steady_now() - started;
  if (elapsed < UPDATER_MIN_DISPLAY_SECS &&
      !runtime.clock().sleep_for(UPDATER_MIN_DISPLAY_SECS - elapsed, runtime.stop_token()))
    return;
  (void)app.run_on_main_thread([weak = app.downgrade()] {
    if (auto handle = weak.upgrade()) close_updater_open_main(*handle);
  });
}

}  // namespace pelora
