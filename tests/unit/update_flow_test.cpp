// The startup update flow against a scripted update service, on the fake clock: the count-downs
// and their failure counts, continuing without the update, the minimum display time, downloads
// and a successful install.
#include <gtest/gtest.h>

#include <limits>

#include "lib/updater_window_state.hpp"
#include "support/log_capture.hpp"
#include "support/update_flow_app.hpp"

namespace {

using namespace std::chrono_literals;
using pelora::testing::check_fails;
using pelora::testing::download_fails;
using pelora::testing::FakeAttempt;
using pelora::testing::no_update;
using pelora::testing::update_found;
using Millis = std::chrono::milliseconds;

// One state the flow showed in the updater window: the JSON passed to the page, stamped with the
// fake time since the driver was built.
struct Pushed {
  Millis at;
  host::Json state;
  std::string phase() const { return state["phase"]; }
};

// Plays the flow on the fake clock. Time moves only while the flow sleeps and after everything it
// posted before sleeping has been collected, so every state is stamped with the fake time at which
// it was pushed.
struct FlowDriver {
  // Must stay the first member. Members are initialised in declaration order, and started reads
  // the clock that app owns.
  pelora::testing::UpdateFlowApp app;
  host::SteadyTime started = app.clock->steady_now();
  std::vector<Pushed> pushed;
  // Empty until collect() first sees the main window, then never overwritten, so it keeps the time
  // of the opening.
  std::optional<Millis> main_opened_at;

  Millis now() const { return std::chrono::duration_cast<Millis>(app.clock->steady_now() - started); }
  // The opening of the main window counts as one more event. Waiting for "one more event"
  // therefore covers both a new state and the end of the flow.
  std::size_t events() const { return pushed.size() + (main_opened_at ? 1 : 0); }

  // Pumps the posted tasks first, then reads the window's scripts from index pushed.size() on, so
  // calling it repeatedly adds each script once. This relies on the updater window receiving
  // nothing but state scripts. New entries get the current fake time, which is why everything must
  // be collected before the clock is moved.
  void collect() {
    app.backend->pump();
    auto scripts = app.updater_window->scripts();
    const std::string prefix = "window.__peloraSetUpdaterState?.(";
    for (std::size_t i = pushed.size(); i < scripts.size(); ++i) {
      const auto& script = scripts[i];
      EXPECT_TRUE(script.starts_with(prefix) && script.ends_with(");")) << script;
      // Leaves only the JSON argument: the prefix is cut from the front and the two characters of
      // ");" from the end.
      auto json = script.substr(prefix.size(), script.size() - prefix.size() - 2);
      pushed.push_back({now(), host::Json::parse(json)});
    }
    if (!main_opened_at && app.main_window()) main_opened_at = now();
  }
  // For conditions that change without a post (the flow falling asleep, a restart): the
  // desktop's own wait only wakes for new tasks, so look again every few milliseconds.
  bool poll_until(const std::function<bool()>& done) {
    // The limit runs on the real clock. The fake one stands still while the driver waits, so a
    // deadline on it would never pass.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline)
      if (app.backend->pump_until(done, 2ms)) return true;
    return false;
  }
  // The count is a total since the start, not a number of new events; callers pass events() + 1 to
  // wait for the next one.
  bool await_events(std::size_t count) {
    return app.backend->pump_until([&] {
      collect();
      return events() >= count;
    });
  }

  // The attempts must be in place before the flow starts. Returns once the first state has
  // arrived, so pushed is not empty afterwards.
  void start(std::vector<FakeAttempt> attempts) {
    app.service->script(std::move(attempts));
    app.start_flow();
    ASSERT_TRUE(await_events(1));
  }

  // Lets the flow run until it sleeps or opens the main window; then moves the clock to its next
  // wake-up: one second in a count-down, else the rest of the minimum display time.
  bool step() {
    EXPECT_TRUE(poll_until([&] {
      collect();
      return main_opened_at || app.clock->sleepers() >= 1;
    })) << "the flow neither slept nor ended";
    if (main_opened_at || app.clock->sleepers() == 0) return false;
    // The flow may have posted a state and fallen asleep between the pump and the look at the
    // sleepers. Collecting once more gives that state its time before the clock moves.
    collect();
    // Counted before the clock moves; counted afterwards, it could already include the event that
    // the wake-up causes.
    auto next = events() + 1;
    if (!pushed.empty() && pushed.back().phase() == "retrying") {
      app.clock->advance(1s);
    } else {
      // Outside a count-down the flow sleeps only to fill up the 3000 ms of minimum display time.
      // With "ready" pushed at 400 ms, 2600 ms are left. A sleep at or after 3000 ms is reported
      // as a failure.
      auto left = Millis(3000) - now();
      EXPECT_GT(left.count(), 0) << "sleeping after the minimum display time";
      app.clock->advance(left);
    }
    EXPECT_TRUE(await_events(next)) << "nothing followed the wake-up at " << now().count() << " ms";
    return true;
  }
  // The work happens in the loop's condition. The limit of 5000 steps only stops a flow that
  // retries forever; the longest script here needs 395, one for each second of its count-downs.
  void run_to_end() {
    for (int steps = 0; steps < 5000 && step(); ++steps) {
    }
    ASSERT_TRUE(main_opened_at.has_value());
  }
  // The condition sees only the newest state after each step. A state followed at once by another,
  // such as "checking" before an immediate failure, can be passed over, so wait for states the
  // flow sleeps on.
  void run_until(const std::function<bool(const Pushed&)>& reached) {
    for (int steps = 0; steps < 5000; ++steps) {
      if (!pushed.empty() && reached(pushed.back())) return;
      if (!step()) break;
    }
    FAIL() << "never reached the awaited state";
  }

  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& p : pushed) out.push_back(p.phase());
    return out;
  }
};

// One whole count-down in summary: the seconds it started from, whether continuing was offered,
// and the detail text. The last two must hold for all of its states.
struct CountDown {
  std::uint64_t delay;
  bool can_continue;
  std::string detail;
  bool operator==(const CountDown&) const = default;
};

// Lets a failed comparison print readable count-downs in place of raw bytes.
std::ostream& operator<<(std::ostream& out, const CountDown& c) {
  return out << "{" << c.delay << "s, canContinue " << c.can_continue << ", " << c.detail << "}";
}

// The count-downs among the pushed states, checked to run from their delay down to 1, one a second.
std::vector<CountDown> count_downs(const std::vector<Pushed>& pushed) {
  std::vector<CountDown> out;
  for (std::size_t i = 0; i < pushed.size(); ++i) {
    if (pushed[i].phase() != "retrying") continue;
    const auto& first = pushed[i].state;
    CountDown count_down{first["retryInSeconds"].get<std::uint64_t>(), first["canContinue"].get<bool>(),
                         first["detail"].get<std::string>()};
    std::uint64_t expected = count_down.delay;
    // Moves the outer loop's index through the whole run of "retrying" states. A delay of 5 must
    // show 5, 4, 3, 2, 1, which leaves expected at 0 after the loop. Any other state, such as the
    // next "checking", ends the run.
    for (; i < pushed.size() && pushed[i].phase() == "retrying"; ++i, --expected) {
      const auto& state = pushed[i].state;
      EXPECT_EQ(state["retryInSeconds"], expected);
      EXPECT_EQ(state["canContinue"], count_down.can_continue);
      EXPECT_EQ(state["detail"], count_down.detail);
      EXPECT_TRUE(state["progress"].is_null());
      EXPECT_EQ(state["title"], "Повторная попытка");
      // The first state of a run follows whatever led to the failure, so only the later ones must
      // be one second after their predecessor.
      if (expected != count_down.delay) {
        EXPECT_EQ(pushed[i].at - pushed[i - 1].at, 1s);
      }
    }
    EXPECT_EQ(expected, 0u) << "a count-down stopped early";
    // The next attempt starts one second after the state that showed 1.
    if (i < pushed.size()) {
      EXPECT_EQ(pushed[i].at - pushed[i - 1].at, 1s);
    }
    // The inner loop stopped on the first state after the run, and the outer loop's own increment
    // would skip it. The inner loop ran at least once, so the index is at least 1 here.
    --i;
    out.push_back(count_down);
  }
  return out;
}

std::string check_text(const std::string& error) {
  return "Проверка обновлений не удалась: " + error + ". Повторим попытку автоматически.";
}
std::string install_text(const std::string& error) {
  return "Не удалось скачать или установить обновление: " + error + ". Повторим попытку автоматически.";
}

TEST(UpdateFlow, CountDownsFollowTheirOwnFailureCounts) {
  // Both fakes find an update and then fail at a later stage. The flow treats them like a failed
  // download: same text, same failure count.
  FakeAttempt verification_fails = update_found();
  verification_fails.verification_error = "signature mismatch";
  FakeAttempt install_fails = update_found();
  install_fails.install_error = "installer could not be prepared";
  // The errors that check_fails() and download_fails() carry when called without an argument.
  const auto refused = check_text("connection refused");
  const auto not_found = install_text("HTTP 404");

  struct Case {
    const char* name;
    std::vector<FakeAttempt> attempts;
    std::vector<CountDown> expected;
  };
  const Case cases[] = {
      {"failed checks: 5, 10, 20, 40, 80, then 120 each time; continuing offered from the third",
       {check_fails(), check_fails(), check_fails(), check_fails(), check_fails(), check_fails(), check_fails()},
       {{5, false, refused},
        {10, false, refused},
        {20, true, refused},
        {40, true, refused},
        {80, true, refused},
        {120, true, refused},
        {120, true, refused}}},
      {"a found update starts the check count again; a failed download counts on its own",
       {check_fails(), check_fails(), download_fails(), check_fails()},
       {{5, false, refused}, {10, false, refused}, {5, false, not_found}, {5, false, refused}}},
      {"failed downloads, verifications and installs keep counting while checks succeed",
       {download_fails(), verification_fails, install_fails},
       {{5, false, not_found},
        {10, false, install_text("signature mismatch")},
        {20, false, install_text("installer could not be prepared")}}},
      {"never offered to continue after a failed download, even after three failed checks",
       {check_fails("timed out"), check_fails("timed out"), check_fails("timed out"), download_fails(), check_fails()},
       {{5, false, check_text("timed out")},
        {10, false, check_text("timed out")},
        {20, true, check_text("timed out")},
        {5, false, not_found},
        {5, false, refused}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowDriver flow;
    auto attempts = c.attempts;
    // The closing "no update" lets each flow end. Without it the flow would have no scripted
    // answer for its last check.
    attempts.push_back(no_update());
    flow.start(attempts);
    flow.run_to_end();

    EXPECT_EQ(count_downs(flow.pushed), c.expected);
    // The scripted attempts take no fake time, so the end falls exactly on the sum of the delays:
    // 5 + 10 + 20 + 40 + 80 + 120 + 120 = 395 s in the first case, 5 + 10 + 5 + 5 = 25 s in the
    // second.
    std::uint64_t total = 0;
    for (const auto& count_down : c.expected) total += count_down.delay;
    ASSERT_FALSE(flow.pushed.empty());
    EXPECT_EQ(flow.pushed.back().phase(), "ready");
    EXPECT_EQ(flow.pushed.back().state["detail"], "Установлена актуальная версия.");
    EXPECT_EQ(flow.pushed.back().at, std::chrono::seconds(total));
    // Long past the minimum display time: the main window opens at once.
    EXPECT_EQ(flow.main_opened_at, std::chrono::seconds(total));
    std::size_t checks = 0;
    for (const auto& phase : flow.phases()) checks += phase == "checking";
    // One "checking" state for each scripted attempt, plus one for the appended "no update".
    EXPECT_EQ(checks, c.attempts.size() + 1);
    EXPECT_EQ(flow.app.service->attempts_left(), 0u);
  }
}

TEST(UpdateFlow, RetryDelayStaysAt120SecondsForEveryLaterFailure) {
  // The delay doubles from 5 and is capped: the sixth would be 160 and becomes 120. The two huge
  // counts show that the doubling doesn't overflow back to a small delay.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {1, 5}, {2, 10}, {3, 20}, {4, 40}, {5, 80}, {6, 120}, {7, 120}, {1000, 120},
      {std::numeric_limits<std::uint64_t>::max(), 120}};
  for (auto [failures, delay] : cases) EXPECT_EQ(pelora::retry_delay_secs(failures), delay) << failures;
}

TEST(UpdateFlow, ContinuingDuringACountDownOpensTheMainWindowWithinASecond) {
  FlowDriver flow;
  flow.start({check_fails(), check_fails(), check_fails(), check_fails()});
  // Only the third count-down, from 20, gets to show 17; the earlier ones start at 5 and 10. That
  // is also the first one that offers to continue. The state appears at 5 + 10 + 3 = 18 s.
  flow.run_until([](const Pushed& p) { return p.phase() == "retrying" && p.state["retryInSeconds"] == 17; });
  const auto shown_at = flow.pushed.back().at;
  EXPECT_TRUE(flow.pushed.back().state["canContinue"].get<bool>());

  // The page's continue button, through the program's own command.
  auto answer = flow.app.updater_window->invoke("continue_without_startup_update");
  ASSERT_TRUE(answer->ok());
  flow.run_to_end();

  const auto& last = flow.pushed.back();
  EXPECT_EQ(last.phase(), "ready");
  EXPECT_EQ(last.state["title"], "Открываем Pelora");
  EXPECT_TRUE(last.state["progress"].is_null());
  EXPECT_EQ(last.at, shown_at + 1s);
  EXPECT_EQ(flow.pushed[flow.pushed.size() - 2].state["retryInSeconds"], 17) << "no retrying state after the skip";
  EXPECT_EQ(flow.main_opened_at, shown_at + 1s);
  // Three of the four scripted checks were used before the skip, and the fourth must stay
  // untouched.
  EXPECT_EQ(flow.app.service->attempts_left(), 1u) << "no further attempt";

  // The updater window got an ordinary close request; the main window opens at the start route.
  const auto& operations = flow.app.updater_window->operations();
  EXPECT_NE(std::find(operations.begin(), operations.end(), "close"), operations.end());
  EXPECT_FALSE(flow.app.updater_window->alive());
  EXPECT_TRUE(flow.app.main_window()->url().ends_with("/auth"));
}

TEST(UpdateFlow, TheUpdaterWindowStaysUpAtLeastThreeSeconds) {
  FakeAttempt fast_answer = no_update();
  fast_answer.check_takes = 400ms;
  FakeAttempt no_updater;
  no_updater.creation_fails = true;
  struct Case {
    const char* name;
    bool skip_before_start;
    FakeAttempt attempt;
    std::vector<std::string> phases;
    Millis last_push_at;
    // How many of the case's own single attempt remain: 1 when the flow never asked the service, 0
    // when it did. A failed creation of the updater uses up its attempt too.
    std::size_t attempts_left;
  };
  const Case cases[] = {
      {"skipped before the flow ran", true, check_fails(), {"ready"}, 0ms, 1},
      {"no update, answered in 0.4 s", false, fast_answer, {"checking", "ready"}, 400ms, 0},
      {"the updater cannot be created: nothing pushed, nothing retried", false, no_updater, {"checking"}, 0ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowDriver flow;
    flow.app.skip->value = c.skip_before_start;
    // The second attempt must never be taken. It is there to expose an unwanted retry, and it
    // accounts for the + 1 in the last check.
    flow.start({c.attempt, check_fails()});
    ASSERT_TRUE(flow.app.clock->wait_for_sleepers(1));
    flow.collect();
    EXPECT_EQ(flow.phases(), c.phases);
    EXPECT_EQ(flow.pushed.back().at, c.last_push_at);
    if (c.skip_before_start) {
      EXPECT_EQ(flow.pushed.back().state["title"], "Открываем Pelora");
    }

    // Brings the clock to 2999 ms in every case; after the answer at 400 ms that means 2599 ms
    // more. The next millisecond must open the window.
    flow.app.clock->advance(2999ms - c.last_push_at);
    flow.collect();
    EXPECT_FALSE(flow.main_opened_at.has_value());
    flow.app.clock->advance(1ms);
    ASSERT_TRUE(flow.await_events(flow.events() + 1));
    EXPECT_EQ(flow.main_opened_at, 3000ms);
    EXPECT_EQ(flow.phases(), c.phases);
    EXPECT_EQ(flow.app.service->attempts_left(), c.attempts_left + 1);
  }
}

TEST(UpdateFlow, DownloadProgressThenInstalledAndRestarted) {
  FakeAttempt update = update_found("0.17.2");
  // Pairs of chunk size and announced total. The sizes add up to 6144 bytes, more than the 4096
  // announced, so the share would reach 150 % and must be shown as 100.
  update.chunks = {{1024, 4096}, {1024, 4096}, {4096, 4096}};
  FlowDriver flow;
  flow.start({update});
  // A restart posts nothing that would wake the desktop's wait, hence the polling. The clock isn't
  // moved: the flow goes from check to restart without sleeping.
  ASSERT_TRUE(flow.poll_until([&] {
    flow.collect();
    return flow.app.restarts() == 1 && flow.pushed.size() == 7;
  }));

  struct Expected {
    const char* phase;
    const char* detail;
    host::Json progress;
  };
  const Expected expected[] = {
      {"checking", "Сверяем установленную версию с последним desktop-релизом.", nullptr},
      {"downloading", "Найдена версия 0.17.2. Загружаем полный installer.", nullptr},
      {"downloading", "Загружено 1.0 КБ из 4.0 КБ.", 25.0},
      {"downloading", "Загружено 2.0 КБ из 4.0 КБ.", 50.0},
      {"downloading", "Загружено 6.0 КБ из 4.0 КБ.", 100.0},
      {"installing", "Применяем installer. После установки Pelora перезапустится.", nullptr},
      {"ready", "Обновление установлено. Перезапускаем Pelora.", 100.0},
  };
  ASSERT_EQ(flow.pushed.size(), std::size(expected));
  for (std::size_t i = 0; i < flow.pushed.size(); ++i) {
    EXPECT_EQ(flow.pushed[i].phase(), expected[i].phase) << i;
    EXPECT_EQ(flow.pushed[i].state["detail"], expected[i].detail) << i;
    EXPECT_EQ(flow.pushed[i].state["progress"], expected[i].progress) << i;
  }
  EXPECT_EQ(flow.app.service->installs(), 1u);

  // The restarted program opens its own main window; this run never does.
  flow.app.clock->advance(10s);
  flow.collect();
  EXPECT_EQ(flow.app.clock->sleepers(), 0u);
  EXPECT_FALSE(flow.main_opened_at.has_value());
  EXPECT_EQ(flow.app.restarts(), 1);
}

// What support asks about: each check, why it failed, what was fetched, the windows that opened.
TEST(UpdateFlow, LogsEachAttemptWithItsFailureAndTheDownloadAddress) {
  pelora::testing::LogCapture log(host::log::Level::Info);
  FlowDriver flow;
  // Only two attempts are scripted. The third check finds the script used up, which the service
  // answers as "no update"; the last two log lines depend on that.
  flow.start({check_fails("https://updates.invalid/latest.json: connection refused"), download_fails("HTTP 404")});
  flow.run_to_end();
  EXPECT_TRUE(log.contains("warning", "update check failed (failure 1 in a row): "
                                      "https://updates.invalid/latest.json: connection refused"));
  EXPECT_TRUE(log.contains("info", "update 0.17.0 found; downloading https://updates.invalid/pelora.exe"));
  EXPECT_TRUE(log.contains("warning", "update 0.17.0 could not be downloaded (failure 1): HTTP 404"));
  EXPECT_TRUE(log.contains("info", "no update: this version is the newest"));
  EXPECT_TRUE(log.contains("info", "window main opened at pelora-app://localhost/auth"));
}

TEST(UpdateFlow, WithoutContentLengthTheProgressStaysUnknown) {
  FakeAttempt update = update_found();
  update.chunks = {{500, std::nullopt}, {700, std::nullopt}};
  // The install has to fail for run_to_end() to work: after a successful one the program restarts
  // and the main window never opens.
  update.install_error = "installer could not be prepared";
  FlowDriver flow;
  flow.start({update});
  flow.run_to_end();

  std::vector<std::string> details;
  for (const auto& p : flow.pushed) {
    if (p.phase() != "downloading") continue;
    EXPECT_TRUE(p.state["progress"].is_null());
    details.push_back(p.state["detail"]);
  }
  // Sizes are summed over the chunks: 500 bytes stay below one КБ, and 500 + 700 = 1200 bytes
  // divided by 1024 round to 1.2.
  EXPECT_EQ(details, (std::vector<std::string>{"Найдена версия 0.17.0. Загружаем полный installer.", "Загружено 500 Б.",
                                               "Загружено 1.2 КБ."}));
  EXPECT_EQ(count_downs(flow.pushed),
            (std::vector<CountDown>{{5, false, install_text("installer could not be prepared")}}));
  EXPECT_EQ(flow.app.restarts(), 0);
}

TEST(UpdateFlow, VerificationKeyFallsBackToTheMarkerWhenBlank) {
  // A key made up only of white space counts as blank; other text is passed on unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"", "PELORA_UPDATER_PUBLIC_KEY_MISSING"},
      {" \t\r\n", "PELORA_UPDATER_PUBLIC_KEY_MISSING"},
      {"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWdu", "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWdu"},
  };
  for (const auto& [compiled, given] : cases) EXPECT_EQ(pelora::updater_verification_key(compiled), given);

  auto plugin = pelora::build_updater_plugin();
  ASSERT_TRUE(plugin.ok());
  EXPECT_EQ((*plugin)->name(), "updater");
  EXPECT_NE(dynamic_cast<host::updater::UpdaterPlugin*>(plugin->get()), nullptr);
}

}  // namespace
