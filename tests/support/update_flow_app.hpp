/*
 * Plays a prepared list of update attempts against the real startup update flow. Each time the
 * flow asks the plugin for an updater, one attempt leaves the queue in the shared service, and the
 * updater built from it answers the check, the download and the install from that attempt's
 * fields. The service also holds the fake clock and the count of finished installs, so a test can
 * read the outcome after the updaters are gone. A test fills the script before it starts the flow,
 * because an empty queue reads as no update.
 */
#pragma once
// A small application on the simulated desktop for the startup update flow: the program's
// dispatcher and window hooks, a scripted updater plugin in place of the real one, and the
// "updater" window, which records every state pushed into it.
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/plugins/updater.hpp"
#include "host/sim/sim_backend.hpp"
#include "platform/sim/sim_services.hpp"
#include "lib/dispatcher.hpp"
#include "lib/startup_update_skip.hpp"
#include "lib/update_flow.hpp"
#include "lib/windows.hpp"

namespace pelora::testing {

// What the update service and the installer do in one attempt of the flow.
struct FakeAttempt {
  bool creation_fails = false;
  std::optional<std::string> check_error;
  std::optional<std::string> update_version;  // none: no newer release
  // Passed to the chunk callback as written: the lengths are not checked against the total or
  // against the bytes that download() returns.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;  // length, total
  std::optional<std::string> download_error;      // after the chunks, before the last one arrived
  std::optional<std::string> verification_error;  // once every byte is in
  std::optional<std::string> install_error;
  // Passes before the result is given, so it also applies to a check that fails.
  host::Duration check_takes{0};  // fake time that passes inside the check
};

inline FakeAttempt check_fails(std::string error = "connection refused") {
  return {.check_error = std::move(error)};
}
inline FakeAttempt no_update() { return {}; }
inline FakeAttempt update_found(std::string version = "0.17.0") { return {.update_version = std::move(version)}; }
// The version has to be set here: without one, check() would report no newer release.
inline FakeAttempt download_fails(std::string error = "HTTP 404") {
  return {.update_version = "0.17.0", .chunks = {}, .download_error = std::move(error)};
}

class FakeUpdateService {
 public:
  explicit FakeUpdateService(std::shared_ptr<host::FakeClock> clock) : clock_(std::move(clock)) {}

  // Replaces whatever is left of an earlier script; the install count carries on.
  void script(std::vector<FakeAttempt> attempts) {
    std::lock_guard lock(mutex_);
    attempts_.assign(attempts.begin(), attempts.end());
  }
  std::size_t attempts_left() const {
    std::lock_guard lock(mutex_);
    return attempts_.size();
  }
  std::size_t installs() const { return installs_.load(); }

  // The next scripted attempt; a flow that asks for more than the script holds finds no update.
  FakeAttempt next() {
    // Reading the front and removing it happen under one lock, so two callers cannot get the same
    // attempt.
    std::lock_guard lock(mutex_);
    if (attempts_.empty()) return no_update();
    auto attempt = std::move(attempts_.front());
    attempts_.pop_front();
    return attempt;
  }
  void pass_time(host::Duration d) {
    if (d.count() > 0) clock_->advance(d);
  }
  void installed() { ++installs_; }

 private:
  std::shared_ptr<host::FakeClock> clock_;
  mutable std::mutex mutex_;
  std::deque<FakeAttempt> attempts_;
  std::atomic<std::size_t> installs_{0};
};

class FakeUpdater final : public host::updater::Updater {
 public:
  // Holds the service by reference, so the service must outlive the updater.
  FakeUpdater(FakeUpdateService& service, FakeAttempt attempt) : service_(service), attempt_(std::move(attempt)) {}

  host::Result<std::optional<host::updater::Update>> check() override {
    service_.pass_time(attempt_.check_takes);
    if (attempt_.check_error) return host::Error{*attempt_.check_error};
    // An empty optional is a successful result, distinct from the error above.
    if (!attempt_.update_version) return std::optional<host::updater::Update>();
    host::updater::Update update;
    update.version = *attempt_.update_version;
    update.current_version = "0.16.1";
    update.download_url = "https://updates.invalid/pelora.exe";
    update.signature = "c2lnbmF0dXJl";
    return std::optional<host::updater::Update>(update);
  }

  host::Result<host::Bytes> download(const host::updater::Update&, host::updater::ChunkCallback on_chunk,
                                     host::updater::FinishCallback on_finish) override {
    // With chunks {40, 100} and {60, 100} the callback runs twice, then on_finish once; with
    // download_error set, both chunks are still reported but on_finish is not called.
    for (auto [length, total] : attempt_.chunks) on_chunk(length, total);
    if (attempt_.download_error) return host::Error{*attempt_.download_error};
    on_finish();
    // Comes after on_finish, so the caller has already been told that the download finished when
    // this error arrives.
    if (attempt_.verification_error) return host::Error{*attempt_.verification_error};
    return host::Bytes{'M', 'Z'};
  }

  host::Result<void> install(const host::updater::Update&, const host::Bytes&) override {
    if (attempt_.install_error) return host::Error{*attempt_.install_error};
    service_.installed();
    return {};
  }

 private:
  FakeUpdateService& service_;
  FakeAttempt attempt_;
};

class FakeUpdaterPlugin final : public host::updater::UpdaterPlugin {
 public:
  explicit FakeUpdaterPlugin(std::shared_ptr<FakeUpdateService> service) : service_(std::move(service)) {}
  std::string name() const override { return "updater"; }
  bool invoke(const std::string&, host::Invoke&) override { return false; }
  host::Result<std::unique_ptr<host::updater::Updater>> updater(const host::AppHandle&) override {
    // The attempt is taken before creation_fails is looked at, so a failed creation uses up its
    // entry. With a script of one such attempt and then update_found(), the first call gives the
    // error and the second an updater that finds 0.17.0.
    auto attempt = service_->next();
    if (attempt.creation_fails) return host::Error{"invalid updater configuration"};
    return std::unique_ptr<host::updater::Updater>(std::make_unique<FakeUpdater>(*service_, std::move(attempt)));
  }

 private:
  std::shared_ptr<FakeUpdateService> service_;
};

struct UpdateFlowApp {
  std::shared_ptr<host::sim::SimBackend> backend = std::make_shared<host::sim::SimBackend>();
  std::shared_ptr<host::FakeClock> clock = std::make_shared<host::FakeClock>();
  // Built from clock, which must therefore stay declared above it.
  std::shared_ptr<FakeUpdateService> service = std::make_shared<FakeUpdateService>(clock);
  std::shared_ptr<StartupUpdateSkip> skip = std::make_shared<StartupUpdateSkip>();
  platform::sim::SimServices system{"/tmp/unused"};
  // Empty until the constructor body has built the application. Declared after the backend, clock
  // and services, so it is destroyed before them.
  std::optional<host::App> app;
  std::shared_ptr<host::sim::SimWindow> updater_window;

  // Builds and starts the application with the updater window; the flow starts with start_flow().
  UpdateFlowApp() {
    host::AppBuilder builder;
    builder.plugin(std::make_unique<FakeUpdaterPlugin>(service));
    builder.invoke_handler(invoke_handler).on_window_event(on_main_window_event);
    builder.setup([this](host::AppHandle& handle) -> host::Result<void> {
      (void)handle.manage(skip);
      // An error from here is the setup's own result.
      return create_updater_window(handle);
    });
    host::Environment environment{backend, clock, system.services()};
    auto built = builder.build(host::AppContext{}, environment);
    // Throwing from the constructor means a test never holds an application that is only half
    // started.
    if (!built) throw std::runtime_error(built.message());
    app.emplace(std::move(*built));
    if (auto started = app->start(); !started) throw std::runtime_error(started.message());
    updater_window = backend->window("updater");
  }

  int restarts() const { return system.restarter->restarts(); }
  host::AppHandle handle() const { return app->handle(); }
  void start_flow() {
    auto app_handle = handle();
    // The task captures copies of the handle and the shared pointer, not this object.
    auto flag = skip;
    app_handle.runtime().spawn([app_handle, flag] { run_startup_update(app_handle, flag); });
  }
  // Looked up on each call, since the setup above creates only the updater window.
  std::shared_ptr<host::sim::SimWindow> main_window() const { return backend->window("main"); }
};

}  // namespace pelora::testing
