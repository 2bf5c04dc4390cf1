// The updater window on the real desktop: its page from the asset folder under the program's own
// policy (inline script admitted by its hash, style element by its nonce), the states the flow
// pushes into it, and the continue button reaching the program's command. Beside it, the updater
// plugin's download progress reaching a real page through its channel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "asset_codec.hpp"
#include "host/plugins/updater.hpp"
#include "lib/dispatcher.hpp"
#include "lib/startup_update_skip.hpp"
#include "lib/update_flow.hpp"
#include "lib/updater_window_state.hpp"
#include "lib/windows.hpp"
#include "pelora/config/app_context.hpp"
#include "support/desktop_driver.hpp"
#include "support/http_test_server.hpp"
#include "support/native_environment.hpp"

namespace {

using host::Json;
using pelora::e2e::Driver;
using namespace std::chrono_literals;

constexpr const char* style_nonce = "5170923846";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using pelora::assets::sha256_source;

host::AssetResponse answer(const std::string& body, const std::string& type, host::Headers headers = {}) {
  host::AssetResponse response;
  response.status = 200;
  response.content_type = type;
  response.headers = std::move(headers);
  response.headers.emplace_back("Content-Type", type);
  response.body.assign(body.begin(), body.end());
  return response;
}

// The page as the framework serves it: a fresh nonce on its style element, and the configured
// policy with the page's inline script hash and that nonce added.
host::AssetResponse served_updater_page() {
  std::string page = read_file(std::string(PELORA_FRONT_DIST) + "/updater.html");
  auto open = page.find("<script>");
  auto close = page.find("</script>", open);
  std::string inline_script = page.substr(open + 8, close - open - 8);
  const std::string placeholder = "__PELORA_STYLE_NONCE__";
  for (auto at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder))
    page.replace(at, placeholder.size(), style_nonce);

  auto config = pelora::config::make_app_config();
  for (auto& directive : config.csp) {
    if (directive.name == "script-src") directive.sources.push_back(sha256_source(inline_script));
    if (directive.name == "style-src") directive.sources.push_back(std::string("'nonce-") + style_nonce + "'");
  }
  return answer(page, "text/html", {{"Content-Security-Policy", config.csp_text()}});
}

// Before any page script: every policy violation of the page is kept for the test to read.
constexpr const char* violation_recorder =
    "window.__violations = [];"
    "document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));";

// The framework's global object, as far as the page uses it, where this build has none yet.
constexpr const char* core_invoke_stand_in =
    "if (!window.__PELORA__) window.__PELORA__ = {core: {invoke: (command, args = {}, options = {}) =>"
    " window.__PELORA_IPC__.post(command, args, (options && options.headers) || {})}};";

constexpr const char* read_view = R"(
  const $ = (id) => document.getElementById(id);
  return {
    fn: typeof window.__peloraSetUpdaterState,
    title: $('title').textContent,
    detail: $('detail').textContent,
    retry: $('retry').hidden ? null : $('retry').textContent,
    moving: $('progress').classList.contains('indeterminate'),
    width: $('bar').style.width,
    buttons: getComputedStyle($('actions')).display,
    disabled: $('continue').disabled,
    manual: $('manual').getAttribute('href'),
    background: getComputedStyle(document.body).backgroundColor,
    logo: document.querySelector('.mark img').naturalWidth,
    violations: window.__violations,
  };)";

class UpdaterPage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto environment = pelora::e2e::native_environment();
    ASSERT_TRUE(environment) << environment.message() << "; run under scripts/desktop_session";
    environment_ = std::move(*environment);
  }

  void build() {
    host::AppBuilder builder;
    builder.invoke_handler(pelora::invoke_handler).on_window_event(pelora::on_main_window_event);
    builder.setup([this](host::AppHandle& app) -> host::Result<void> {
      (void)app.manage(skip_);
      return pelora::create_updater_window(app);
    });
    host::AppContext context;
    context.config.identifier = "app.pelora.e2e-updater-page";
    context.config.with_global_api = true;
    context.global_api_scripts = {violation_recorder};
    for (auto& script : pelora::config::global_api_scripts()) context.global_api_scripts.push_back(script);
    context.global_api_scripts.push_back(core_invoke_stand_in);
    auto backend = environment_.backend;
    auto built = builder.build(std::move(context), environment_);
    ASSERT_TRUE(built.ok()) << built.message();
    app_.emplace(std::move(*built));
    const auto logo = read_file(std::string(PELORA_FRONT_DIST) + "/brand/pelora-logo-v2.png");
    backend->set_asset_server([logo](const std::string& path) {
      auto key = path.substr(0, path.find('?'));
      if (key == "/updater.html") return served_updater_page();
      if (key == "/brand/pelora-logo-v2.png") return answer(logo, "image/png");
      return host::AssetResponse{};
    });
  }

  Json view(Driver& driver) {
    auto seen = driver.run_js("updater", read_view);
    EXPECT_TRUE(seen && (*seen)["ok"].get<bool>()) << (seen ? seen->dump() : "no answer");
    return seen ? (*seen)["value"] : Json();
  }

  // States reach the page through the main thread; look until one shows.
  Json await_view(Driver& driver, const std::function<bool(const Json&)>& shows) {
    Json seen;
    for (int tries = 0; tries < 200; ++tries) {
      seen = view(driver);
      if (shows(seen)) return seen;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "the page never showed the state; it shows " << seen.dump();
    return seen;
  }

  host::Environment environment_;
  std::shared_ptr<pelora::StartupUpdateSkip> skip_ = std::make_shared<pelora::StartupUpdateSkip>();
  std::optional<host::App> app_;
};

TEST_F(UpdaterPage, ShowsPushedStatesAndContinuesWithoutTheUpdate) {
  build();
  int code = pelora::e2e::run_scenario(*app_, [&](Driver& driver) {
    ASSERT_TRUE(driver.wait_loaded_and_shown("updater"));
    auto shown = view(driver);
    EXPECT_EQ(shown["fn"], "function") << "the state script did not run under the page policy";
    EXPECT_EQ(shown["background"], "rgb(17, 18, 20)") << "the style element was not admitted";
    EXPECT_EQ(shown["title"], "Проверяем обновления");
    EXPECT_TRUE(shown["retry"].is_null());
    EXPECT_EQ(shown["moving"], true);
    EXPECT_EQ(shown["buttons"], "none");
    EXPECT_GT(shown["logo"].get<int>(), 0);

    auto app = driver.app();
    const std::string failure = "Проверка обновлений не удалась: timed out. Повторим попытку автоматически.";
    pelora::set_updater_window_state(app, pelora::retrying_state(failure, 17, true));
    shown = await_view(driver, [](const Json& v) { return v["retry"] == "Повтор через 17 сек."; });
    EXPECT_EQ(shown["title"], "Повторная попытка");
    EXPECT_EQ(shown["detail"], failure);
    EXPECT_EQ(shown["moving"], true);
    EXPECT_EQ(shown["width"], "");
    EXPECT_EQ(shown["buttons"], "grid");
    EXPECT_EQ(shown["manual"], pelora::manual_download_url());

    // A determinate bar is set through the style object, which the policy allows.
    pelora::set_updater_window_state(app, pelora::download_progress_state(1024, 4096));
    shown = await_view(driver, [](const Json& v) { return v["width"] == "25%"; });
    EXPECT_EQ(shown["moving"], false);
    EXPECT_TRUE(shown["retry"].is_null());
    EXPECT_EQ(shown["buttons"], "none");

    pelora::set_updater_window_state(app, pelora::retrying_state(failure, 3, true));
    shown = await_view(driver, [](const Json& v) { return v["buttons"] == "grid"; });
    auto clicked = driver.run_js("updater", "document.getElementById('continue').click();"
                                            "return document.getElementById('continue').disabled;");
    ASSERT_TRUE(clicked && (*clicked)["ok"].get<bool>()) << (clicked ? clicked->dump() : "no answer");
    EXPECT_EQ((*clicked)["value"], true);
    bool skipped = false;
    for (int tries = 0; tries < 200 && !skipped; ++tries) {
      skipped = skip_->value.load();
      if (!skipped) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(skipped) << "the continue button did not reach continue_without_startup_update";
    shown = view(driver);
    EXPECT_EQ(shown["disabled"], true) << "a successful call keeps the button disabled";
    EXPECT_EQ(shown["violations"], Json::array()) << "the page broke its own policy";
  });
  EXPECT_EQ(code, 0);
}

// The longest text the updater can fail with, a status of three digits included.
std::string longest_updater_failure() {
  namespace failure = host::updater::failure;
  std::string longest = failure::server_status(503);
  for (std::string_view text :
       {failure::server_unreachable, failure::server_too_slow, failure::server_broke_off, failure::unusable_answer,
        failure::download_unreachable, failure::download_too_slow, failure::download_broke_off,
        failure::download_too_large, failure::bad_signature, failure::unreadable_key, failure::installer_failed,
        failure::shutting_down})
    if (text.size() > longest.size()) longest = std::string(text);
  return longest;
}

constexpr const char* read_layout = R"(
  const box = (id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return {left: r.left, top: r.top, right: r.right, bottom: r.bottom};
  };
  return {width: innerWidth, height: innerHeight, continue: box('continue'), manual: box('manual'),
          retry: box('retry'), progress: box('progress'), detail: box('detail'), title: box('title')};)";

bool inside(const Json& box, const Json& layout) {
  return box["left"].get<double>() >= 0 && box["top"].get<double>() >= 0 &&
         box["right"].get<double>() <= layout["width"].get<double>() &&
         box["bottom"].get<double>() <= layout["height"].get<double>();
}

bool near(std::uint32_t pixel, std::uint32_t colour) {
  for (int shift : {16, 8, 0})
    if (std::abs(int((pixel >> shift) & 0xFF) - int((colour >> shift) & 0xFF)) > 12) return false;
  return true;
}

// After the third failed check the window offers a way out: the count-down, the bar and both
// buttons must be on screen in the 420 × 240 window whatever the failure says. Judged from the
// screen itself: the button's own colour where the page says the button is.
TEST_F(UpdaterPage, TheWayOutStaysOnScreenAfterThreeFailedChecks) {
  build();
  struct Failure {
    std::string name;  // also the picture's name
    std::string error;
  };
  const Failure failures[] = {
      {"longest", longest_updater_failure()},
      {"long-word", std::string(300, 'x')},
  };
  int code = pelora::e2e::run_scenario(*app_, [&](Driver& driver) {
    ASSERT_TRUE(driver.wait_loaded_and_shown("updater"));
    auto geometry = driver.settled_geometry("updater", 420, 240);
    ASSERT_TRUE(geometry && geometry->width == 420 && geometry->height == 240);
    // The first look, for a person to compare with.
    EXPECT_TRUE(driver.wait_painted("updater", pelora::e2e::artifact_dir() / "updater-checking.png", 8));
    auto app = driver.app();
    for (const auto& [name, error] : failures) {
      SCOPED_TRACE(name);
      const std::string detail = pelora::check_failure_text(error);
      pelora::set_updater_window_state(app, pelora::retrying_state(detail, 5, false));
      pelora::set_updater_window_state(app, pelora::retrying_state(detail, 10, false));
      pelora::set_updater_window_state(app, pelora::retrying_state(detail, 20, true));
      await_view(driver, [](const Json& v) { return v["retry"] == "Повтор через 20 сек." && v["buttons"] == "grid"; });

      auto measured = driver.run_js("updater", read_layout);
      ASSERT_TRUE(measured && (*measured)["ok"].get<bool>());
      const Json layout = (*measured)["value"];
      for (const char* part : {"title", "detail", "retry", "progress", "continue", "manual"})
        EXPECT_TRUE(inside(layout[part], layout)) << part << " is outside the window: " << layout.dump();

      // A point inside the button's left padding, half-way down, and one near its bottom edge.
      const Json& button = layout["continue"];
      auto picture_file = pelora::e2e::artifact_dir() / ("updater-three-failures-" + name + ".png");
      bool seen = false;
      for (auto deadline = std::chrono::steady_clock::now() + 10s; !seen && std::chrono::steady_clock::now() < deadline;) {
        // Where the window is now: the window manager may still move it after it first settled.
        auto placed = driver.geometry("updater");
        if (!placed) placed = geometry;
        const int left = placed->x + int(button["left"].get<double>()) + 5;
        const int middle = placed->y + int((button["top"].get<double>() + button["bottom"].get<double>()) / 2);
        const int low = placed->y + int(button["bottom"].get<double>()) - 4;
        if (!driver.screenshot(picture_file)) break;
        auto picture = Driver::read_picture(picture_file);
        if (picture && low < picture->height && left < picture->width)
          seen = near(picture->at(left, middle), 0xF4F5F7) && near(picture->at(left, low), 0xF4F5F7);
        if (!seen) std::this_thread::sleep_for(100ms);
      }
      EXPECT_TRUE(seen) << "the continue button is not on screen; see " << picture_file;
    }
  });
  EXPECT_EQ(code, 0);
}

// A page of the app origin checks for an update and downloads it with a progress handler, as the
// framework's global object offers: every message arrives, in order, before the call settles or
// soon after. The key cannot be read, so the download fails once every byte is in.
TEST(UpdaterProgress, DownloadProgressReachesARealPage) {
  auto environment = pelora::e2e::native_environment();
  ASSERT_TRUE(environment) << environment.message() << "; run under scripts/desktop_session";
  pelora::testing::HttpTestServer server(std::chrono::seconds(60));
  const std::string file(300'000, 'u');
  server.answer("/file", {200, file, {}});
  host::Json release{{"version", "0.17.0"}, {"url", server.url("/file")}, {"signature", "c2lnbmF0dXJl"}};
  server.answer("/release", {200, release.dump(), {}});

  host::updater::UpdaterSettings settings;
  settings.allow_loopback_http = true;
  host::AppBuilder builder;
  builder.plugin(host::updater::make_updater_plugin(settings));
  builder.setup([](host::AppHandle& app) -> host::Result<void> {
    auto window = host::WindowBuilder(app, "main", host::WebviewUrl::app("/progress.html")).build();
    if (!window) return window.error();
    return {};
  });
  host::AppContext context;
  context.config.identifier = "app.pelora.e2e-updater-progress";
  context.config.with_global_api = true;
  context.global_api_scripts = pelora::config::global_api_scripts();
  context.config.plugins["updater"] =
      host::Json{{"endpoints", host::Json::array({server.url("/release")})}, {"pubkey", "c29tZSBrZXk="}};
  auto backend = environment->backend;
  auto built = builder.build(std::move(context), *environment);
  ASSERT_TRUE(built.ok()) << built.message();
  backend->set_asset_server([](const std::string& path) {
    if (path.substr(0, path.find('?')) == "/progress.html")
      return answer("<!DOCTYPE html><html><body>progress</body></html>", "text/html");
    return host::AssetResponse{};
  });
  int code = pelora::e2e::run_scenario(*built, [&](Driver& driver) {
    ASSERT_TRUE(driver.wait_until([&] {
      auto w = driver.window("main");
      return w && !webkit_web_view_is_loading(w->web_view()) && webkit_web_view_get_uri(w->web_view()) != nullptr;
    }));
    auto outcome = driver.run_js("main", R"(
      const update = await window.__PELORA__.updater.check();
      const events = [];
      let error = null;
      try {
        await update.download((e) => events.push(e));
      } catch (e) {
        error = e;
      }
      for (let waited = 0; waited < 5000 && events.at(-1)?.event !== 'Finished'; waited += 20)
        await new Promise((resolve) => setTimeout(resolve, 20));
      return {events, error};)", 30s);
    ASSERT_TRUE(outcome && (*outcome)["ok"].get<bool>()) << (outcome ? outcome->dump() : "no answer");
    const Json result = (*outcome)["value"];
    EXPECT_EQ(result["error"], host::updater::failure::unreadable_key);
    const Json& events = result["events"];
    ASSERT_GE(events.size(), 3u) << events.dump();
    EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", file.size()}}}}));
    EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress") << events[i];
      sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, file.size());
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
