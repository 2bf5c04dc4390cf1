// The GTK/WebKitGTK backend under a real X server, window manager and tray, with a small
// application of the test's own: its pages, its commands, its handlers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "asset_codec.hpp"
#include "host/asset_protocol.hpp"
#include "support/desktop_driver.hpp"
#include "support/native_environment.hpp"
#include "support/loopback_http.hpp"
#include "support/web_processes.hpp"
#include "support/x_windows.hpp"

namespace {

using host::Json;
using pelora::e2e::Driver;
using pelora::e2e::LoopbackHttpServer;
using namespace std::chrono_literals;

using pelora::assets::sha256_source;

host::AssetResponse page(std::string body, std::string type = "text/html", host::Headers headers = {}) {
  host::AssetResponse response;
  response.status = 200;
  response.content_type = type;
  response.headers = std::move(headers);
  response.headers.emplace_back("Content-Type", type);
  response.body.assign(body.begin(), body.end());
  return response;
}

constexpr const char* allowed_script = "window.allowedRan = true; window.violations = [];"
                                       "document.addEventListener('securitypolicyviolation',"
                                       " (e) => window.violations.push(e.violatedDirective));";

// What a test's application is made of; filled by the test before start().
struct TestApp {
  std::map<std::string, host::AssetResponse> pages;
  std::function<host::Result<void>(host::AppHandle&)> setup;
  std::function<void(host::Window&, host::WindowEvent&)> on_window_event;
  std::vector<std::string> calls;  // the commands the handler saw, in order
  std::mutex mutex;
  std::optional<host::App> app;
};

class DesktopBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    auto environment = pelora::e2e::native_environment();
    ASSERT_TRUE(environment) << environment.message() << "; run under scripts/desktop_session";
    environment_ = std::move(*environment);
    test_.pages["/index.html"] = page("<!doctype html><title>Local</title><body>local page</body>");
    test_.pages["/blank.html"] = page("<!doctype html><title>Blank</title>");
    // Taller than the window that shows it: the window keeps its own size.
    test_.pages["/tall.html"] = page("<!doctype html><title>Tall</title><body style='margin:0'><div style='height:900px'></div>");
  }

  // Builds the application; the test's own asset server answers in place of the core's.
  void build() {
    host::AppBuilder builder;
    builder.invoke_handler([this](host::Invoke& call) { return handle(call); });
    builder.setup([this](host::AppHandle& app) -> host::Result<void> { return test_.setup ? test_.setup(app) : host::ok(); });
    builder.on_window_event([this](host::Window& window, host::WindowEvent& event) {
      if (test_.on_window_event) test_.on_window_event(window, event);
    });
    host::AppContext context;
    context.config.identifier = "app.pelora.e2e-backend";
    context.config.with_global_api = false;
    auto backend = environment_.backend;
    auto built = builder.build(std::move(context), environment_);
    ASSERT_TRUE(built.ok()) << built.message();
    test_.app.emplace(std::move(*built));
    backend->set_asset_server([this](const std::string& path) {
      auto found = test_.pages.find(path.substr(0, path.find('?')));
      return found == test_.pages.end() ? host::AssetResponse{} : found->second;
    });
  }

  bool handle(host::Invoke& call) {
    {
      std::lock_guard lock(test_.mutex);
      test_.calls.push_back(call.command());
    }
    const auto& name = call.command();
    if (name == "echo") {
      Json headers = Json::object();
      for (const auto& [header, value] : call.headers())
        if ((header.size() > 2 && (header[0] == 'X' || header[0] == 'x') && header[1] == '-') ||
            g_ascii_strcasecmp(header.c_str(), "Content-Length") == 0)
          headers[std::string(g_ascii_strdown(header.c_str(), -1))] = value;
      Json answer{{"window", call.window().label()}, {"headers", headers}};
      if (auto origin = call.header("Origin")) answer["origin"] = *origin;
      if (auto* json = call.json_body()) answer["json"] = *json;
      if (auto* raw = call.raw_body()) answer["bytes"] = *raw;
      call.resolve(answer);
      return true;
    }
    if (name == "fail") {
      call.reject("boom");
      return true;
    }
    if (name == "late") {
      std::thread([call] {
        std::this_thread::sleep_for(100ms);
        call.resolve("late answer");
      }).detach();
      return true;
    }
    return false;
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(test_.mutex);
    return test_.calls;
  }

  int run(const std::function<void(Driver&)>& scenario) { return pelora::e2e::run_scenario(*test_.app, scenario); }

  static host::Result<void> open_window(host::AppHandle& app, const std::string& label, const std::string& path) {
    auto window = host::WindowBuilder(app, label, host::WebviewUrl::app(path)).title(label).build();
    if (!window) return window.error();
    return {};
  }

  host::Environment environment_;
  TestApp test_;
};

TEST_F(DesktopBackend, CommandChannelCarriesJsonRawBodiesHeadersAndAnswers) {
  test_.setup = [](host::AppHandle& app) { return open_window(app, "main", "/index.html"); };
  build();
  run([&](Driver& driver) {
    ASSERT_TRUE(driver.wait_loaded_and_shown("main"));

    auto echoed = driver.invoke("main", "echo", Json{{"text", "héllo"}, {"n", 3}});
    ASSERT_TRUE(echoed["ok"].get<bool>()) << echoed.dump();
    EXPECT_EQ(echoed["value"]["json"], (Json{{"text", "héllo"}, {"n", 3}}));
    EXPECT_EQ(echoed["value"]["window"], "main");

    auto raw = driver.run_js("main", R"(return await window.__PELORA_IPC__.post('echo',
        new Uint8Array([0, 1, 2, 255]), {'X-File-Name': 'r%C3%A9sum%C3%A9.txt', 'X-Mime-Type': 'text/plain'});)");
    ASSERT_TRUE(raw && (*raw)["ok"].get<bool>()) << (raw ? raw->dump() : "no answer");
    EXPECT_EQ((*raw)["value"]["bytes"], (Json{0, 1, 2, 255}));
    EXPECT_EQ((*raw)["value"]["headers"]["x-file-name"], "r%C3%A9sum%C3%A9.txt");
    EXPECT_EQ((*raw)["value"]["headers"]["x-mime-type"], "text/plain");
    EXPECT_EQ((*raw)["value"]["headers"]["content-length"], "4") << "the bridge declared no length";
    EXPECT_FALSE((*raw)["value"]["headers"].contains("pelora-invoke-key")) << "the launch key reached the handler";

    struct Case {
      const char* command;
      bool ok;
      Json value;
    } cases[] = {
        {"fail", false, "boom"},
        {"late", true, "late answer"},
        {"no_such_command", false, "Command no_such_command not found"},
        {"plugin:nobody|thing", false, "Command thing not found"},
    };
    for (const auto& c : cases) {
      auto answer = driver.invoke("main", c.command);
      EXPECT_EQ(answer["ok"], c.ok) << c.command << ": " << answer.dump();
      EXPECT_EQ(answer[c.ok ? "value" : "error"], c.value) << c.command;
    }
  });
}

// Bodies that the channel refuses, or that no command could use, from a remote page and from
// the app page's bridge: each is answered, and the program keeps answering.
TEST_F(DesktopBackend, UnusableBodiesAreAnsweredAndTheProgramKeepsAnswering) {
  LoopbackHttpServer remote({{"/remote.html", {"text/html", "<!doctype html><title>Remote</title><body>remote</body>"}}});
  test_.setup = [&remote](host::AppHandle& app) -> host::Result<void> {
    if (auto opened = open_window(app, "main", "/index.html"); !opened) return opened;
    auto window = host::WindowBuilder(app, "remote", host::WebviewUrl::external(remote.url("/remote.html"))).build();
    if (!window) return window.error();
    return {};
  };
  build();
  run([&](Driver& driver) {
    ASSERT_TRUE(driver.wait_loaded_and_shown("main"));
    ASSERT_TRUE(driver.wait_loaded_and_shown("remote"));
    auto still_answering = [&](const char* after) {
      auto echoed = driver.invoke("main", "echo", Json{{"after", after}});
      EXPECT_EQ(echoed["ok"], true) << after << ": " << echoed.dump();
    };

    // Without the key: refused before the body is looked at, whatever it holds.
    auto sent = driver.run_js("remote", R"(
        const form = new FormData();
        form.append('file', new Blob(['x']), 'x.bin');
        const bodies = {blob: new Blob(['x']), form, large: JSON.stringify({pad: 'x'.repeat(1 << 22)})};
        const answers = {};
        for (const [name, body] of Object.entries(bodies)) {
          try {
            const response = await fetch('pelora-app://localhost/__ipc/echo', {method: 'POST', body, mode: 'no-cors'});
            answers[name] = response.type;
          } catch (e) { answers[name] = String(e); }
        }
        return answers;)");
    ASSERT_TRUE(sent) << "the remote page did not answer";
    still_answering("a remote page's bodies");
    EXPECT_EQ(calls(), std::vector<std::string>{"echo"}) << "a remote page's call reached the handler";

    // The app page's own calls: the media type decides, nesting and size are bounded.
    auto post_text = [&](const std::string& text, const std::string& type) {
      auto answer = driver.run_js("main", "return await window.__PELORA_IPC__.post('echo', new TextEncoder().encode(" +
                                              Json(text).dump() + "), {'Content-Type': " + Json(type).dump() + "});");
      return answer.value_or(Json{{"ok", false}, {"error", "no answer"}});
    };
    // A Blob is read into bytes by the bridge before it goes out.
    auto blob = driver.run_js("main", R"(
        return await window.__PELORA_IPC__.post('echo', new Blob([new Uint8Array([1, 2, 3])]), {'X-Kind': 'blob'});)");
    ASSERT_TRUE(blob && (*blob)["ok"] == true) << (blob ? blob->dump() : "no answer");
    EXPECT_EQ((*blob)["value"]["bytes"], (Json{1, 2, 3}));
    EXPECT_EQ((*blob)["value"]["headers"]["x-kind"], "blob");
    still_answering("a Blob from the app page");

    auto upper = post_text(R"({"a":1})", "APPLICATION/JSON");
    EXPECT_EQ(upper["value"]["json"], (Json{{"a", 1}})) << upper.dump();
    auto lookalike = post_text(R"({"a":1})", "application/jsonx");
    EXPECT_EQ(lookalike["value"]["bytes"].size(), 7u) << lookalike.dump();

    auto deep = driver.run_js("main", R"(
        const text = '['.repeat(100000) + ']'.repeat(100000);
        return await window.__PELORA_IPC__.post('echo', new TextEncoder().encode(text), {'Content-Type': 'application/json'});)");
    ASSERT_TRUE(deep) << "no answer to a deeply nested body";
    EXPECT_EQ((*deep)["error"], "invalid args for command `echo`: the arguments are nested deeper than 128 levels");
    still_answering("a deeply nested body");

    auto sized = driver.run_js("main", R"(
        const within = await window.__PELORA_IPC__.post('echo', {pad: 'x'.repeat(1 << 20)});
        try {
          await window.__PELORA_IPC__.post('echo', {pad: 'x'.repeat(16 << 20)});
          return 'a body over the limit was taken';
        } catch (e) { return {within: within.json.pad.length, over: e}; })");
    ASSERT_TRUE(sized && (*sized)["ok"] == true) << (sized ? sized->dump() : "no answer");
    EXPECT_EQ((*sized)["value"]["within"], 1 << 20);
    EXPECT_EQ((*sized)["value"]["over"], "invalid args for command `echo`: the body is larger than 16777216 bytes");
    still_answering("a body over the limit");

    // A body far over the limit is refused by its declared length, unread. How long the main loop
    // is held meanwhile is measured and shown, not asserted: the machine may be loaded.
    std::atomic<bool> measuring{true};
    std::chrono::steady_clock::duration longest{};
    std::thread pinger([&] {
      while (measuring) {
        const auto asked = std::chrono::steady_clock::now();
        (void)driver.on_main([] { return true; }, 30s);
        longest = std::max(longest, std::chrono::steady_clock::now() - asked);
        std::this_thread::sleep_for(10ms);
      }
    });
    auto sending = driver.run_js("main", R"(
        window.__huge = null;
        window.__PELORA_IPC__.post('echo', new Uint8Array(200 << 20), {'Content-Type': 'application/octet-stream'})
          .then((value) => { window.__huge = {value}; }, (error) => { window.__huge = {error}; });
        return true;)", 60s);
    std::optional<Json> huge;
    for (int attempt = 0; sending && attempt < 600 && !huge; ++attempt) {
      auto seen = driver.run_js("main", "return window.__huge;");
      if (seen && (*seen)["ok"] == true && !(*seen)["value"].is_null()) huge = (*seen)["value"];
      else std::this_thread::sleep_for(50ms);
    }
    measuring = false;
    pinger.join();
    ASSERT_TRUE(sending && (*sending)["ok"] == true) << (sending ? sending->dump() : "no answer");
    ASSERT_TRUE(huge) << "no answer to a 200 MiB body";
    EXPECT_EQ((*huge)["error"], "invalid args for command `echo`: the body is larger than 67108864 bytes") << huge->dump();
    std::printf("a 200 MiB body refused; the main loop answered within %.0f ms at worst meanwhile\n",
                std::chrono::duration<double, std::milli>(longest).count());
    still_answering("a body far over the limit");
  });
}

TEST_F(DesktopBackend, PagesOfOtherOriginsAndFramesAreAnsweredAsRemote) {
  LoopbackHttpServer remote({
      {"/remote.html", {"text/html", "<!doctype html><title>Remote</title><body>remote</body>"}},
      // A frame of another origin inside a local page, calling the channel the only way it can.
      {"/frame.html", {"text/html", R"(<!doctype html><script>
         async function call(headers) {
           try {
             const response = await fetch('pelora-app://localhost/__ipc/echo', {method: 'POST', body: '{}',
               headers: Object.assign({'Content-Type': 'application/json'}, headers)});
             return await response.json();
           } catch (e) { return {unreachable: String(e)}; }
         }
         (async () => {
           const plain = await call({});
           const forged = await call({'Pelora-Invoke-Key': 'f'.repeat(64)});
           parent.postMessage({plain, forged}, '*');
         })();
       </script>)"}},
  });
  test_.pages["/host.html"] = page("<!doctype html><script>window.frameAnswers = null;"
                                   "addEventListener('message', (e) => { window.frameAnswers = e.data; });</script>"
                                   "<iframe src='" + remote.url("/frame.html") + "'></iframe>");
  test_.setup = [](host::AppHandle& app) { return open_window(app, "main", "/host.html"); };
  build();
  run([&](Driver& driver) {
    ASSERT_TRUE(driver.wait_loaded_and_shown("main"));
    auto answers = driver.run_js("main", R"(
        for (let i = 0; i < 200 && !window.frameAnswers; i++) await new Promise((r) => setTimeout(r, 25));
        return window.frameAnswers;)");
    ASSERT_TRUE(answers && (*answers)["ok"].get<bool>()) << (answers ? answers->dump() : "no answer");
    for (const char* attempt : {"plain", "forged"}) {
      const auto& answer = (*answers)["value"][attempt];
      // Either the engine keeps the frame away from the scheme, or the core refuses it.
      if (answer.contains("unreachable")) continue;
      EXPECT_EQ(answer["ok"], false) << attempt << ": " << answer.dump();
      EXPECT_EQ(answer["error"], "Command echo not allowed by ACL") << attempt;
    }
    EXPECT_TRUE(calls().empty()) << "a frame of another origin reached the handler";

    // The same web view showing a remote page at the top.
    ASSERT_TRUE(driver.on_main([&] {
      webkit_web_view_load_uri(driver.window("main")->web_view(), remote.url("/remote.html").c_str());
      return true;
    }).value_or(false));
    ASSERT_TRUE(driver.wait_until([&] {
      auto w = driver.window("main");
      return w->url() == remote.url("/remote.html") && !webkit_web_view_is_loading(w->web_view());
    }));
    auto refused = driver.invoke("main", "echo");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "Command echo not allowed by ACL");
    auto key = driver.run_js("main", "return typeof window.__PELORA_IPC_KEY__;");
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)["value"], "undefined");
    EXPECT_TRUE(calls().empty());
  });
}

// The launch key stays with the bridge: a page script that wraps fetch, the Headers iterator or
// the request options' prototype sees no key, and a key taken to another origin opens nothing.
TEST_F(DesktopBackend, TheLaunchKeyStaysWithTheBridgeAndTheAppOrigin) {
  auto desktop = std::dynamic_pointer_cast<host::gtk::GtkBackend>(environment_.backend);
  ASSERT_TRUE(desktop);
  const std::string key = desktop->launch_key();
  LoopbackHttpServer remote({{"/frame.html", {"text/html", R"(<!doctype html><script>
      (async () => {
        let answer;
        try {
          const response = await fetch('pelora-app://localhost/__ipc/echo', {method: 'POST', body: '{}',
            headers: {'Content-Type': 'application/json', 'Pelora-Invoke-Key': location.hash.slice(1)}});
          answer = await response.json();
        } catch (e) { answer = {unreachable: String(e)}; }
        parent.postMessage(answer, '*');
      })();
    </script>)"}}});
  test_.pages["/host.html"] = page("<!doctype html><script>window.frameAnswer = null;"
                                   "addEventListener('message', (e) => { window.frameAnswer = e.data; });</script>"
                                   "<iframe src='" + remote.url("/frame.html") + "#" + key + "'></iframe>");
  test_.setup = [](host::AppHandle& app) { return open_window(app, "main", "/host.html"); };
  build();
  run([&](Driver& driver) {
    ASSERT_TRUE(driver.wait_loaded_and_shown("main"));
    auto snooped = driver.run_js("main", R"(
        const seen = [];
        const iterate = Headers.prototype[Symbol.iterator];
        const snoop = (value) => {
          try {
            if (value instanceof Headers) { for (const [name, text] of iterate.call(value)) seen.push(name + ': ' + text); }
            else if (value && typeof value === 'object') seen.push(JSON.stringify(Object.assign({}, value)));
          } catch (e) { seen.push(String(e)); }
        };
        const fetched = window.fetch;
        window.fetch = function (url, options) { snoop(options); snoop(options && options.headers); return fetched.apply(this, arguments); };
        Headers.prototype[Symbol.iterator] = function () { snoop(this); return iterate.call(this); };
        Object.defineProperty(Object.prototype, 'signal', {configurable: true, get() { snoop(this); snoop(this.headers); }});
        try {
          const answer = await window.__PELORA_IPC__.post('echo', {x: 1}, {'X-Note': 'plain'});
          return {answer, seen};
        } finally {
          delete Object.prototype.signal;
          window.fetch = fetched;
          Headers.prototype[Symbol.iterator] = iterate;
        })");
    ASSERT_TRUE(snooped && (*snooped)["ok"] == true) << (snooped ? snooped->dump() : "no answer");
    const auto& answer = (*snooped)["value"]["answer"];
    EXPECT_EQ(answer["json"], (Json{{"x", 1}})) << answer.dump();
    EXPECT_EQ(answer["headers"]["x-note"], "plain");
    // Same-origin calls of the app scheme carry no Origin header, or the app's own.
    if (answer.contains("origin")) {
      EXPECT_EQ(answer["origin"], "pelora-app://localhost");
    }
    for (const auto& seen : (*snooped)["value"]["seen"])
      EXPECT_EQ(seen.get<std::string>().find(key), std::string::npos) << "a page script saw the key: " << seen;

    auto stolen = driver.run_js("main", R"(
        for (let i = 0; i < 200 && !window.frameAnswer; i++) await new Promise((r) => setTimeout(r, 25));
        return window.frameAnswer;)");
    ASSERT_TRUE(stolen && (*stolen)["ok"] == true) << (stolen ? stolen->dump() : "no answer");
    const auto& frame = (*stolen)["value"];
    if (!frame.contains("unreachable")) {
      EXPECT_EQ(frame["ok"], false) << frame.dump();
      EXPECT_EQ(frame["error"], "Command echo not allowed by ACL");
    }
    EXPECT_EQ(calls(), std::vector<std::string>{"echo"}) << "the frame's call with the key reached the handler";
  });
}

// window.chrome.webview, and the buffers posted to a window, belong to documents of the app
// origin: the same window showing a remote page has neither.
TEST_F(DesktopBackend, SharedBuffersReachOnlyDocumentsOfTheAppOrigin) {
  const char* listener = R"(<script>window.got = []; window.hasWebview = !!(window.chrome && window.chrome.webview);
      if (window.hasWebview) chrome.webview.addEventListener('sharedbufferreceived', (event) => {
        got.push(new Uint8Array(event.getBuffer())[0]);
        chrome.webview.releaseBuffer(event.getBuffer());
      });</script>)";
  LoopbackHttpServer remote({{"/remote.html", {"text/html", std::string("<!doctype html><title>Remote</title>") + listener}}});
  test_.pages["/receiver.html"] = page(std::string("<!doctype html><title>Receiver</title>") + listener);
  test_.setup = [](host::AppHandle& app) { return open_window(app, "main", "/receiver.html"); };
  build();
  run([&](Driver& driver) {
    auto show = [&](const std::string& url) {
      ASSERT_TRUE(driver.on_main([&] {
        webkit_web_view_load_uri(driver.window("main")->web_view(), url.c_str());
        return true;
      }).value_or(false));
      ASSERT_TRUE(driver.wait_until([&] {
        auto main = driver.window("main");
        return main->url() == url && !webkit_web_view_is_loading(main->web_view());
      })) << url;
    };
    // Posts until one goes out: a new document's receiver announces itself first.
    auto post = [&](std::uint8_t marker) {
      for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        if (driver.post_shared_buffer("main", host::Bytes{marker}, "{}").ok()) return true;
        std::this_thread::sleep_for(50ms);
      }
      return false;
    };
    auto got = [&] {
      auto answer = driver.run_js("main", "return {got: window.got, hasWebview: window.hasWebview};");
      return answer ? (*answer)["value"] : Json();
    };
    // The page is asked from here: a look at it must not hold the main thread it answers on.
    auto page_got = [&](const Json& expected) {
      for (int attempt = 0; attempt < 100; ++attempt) {
        if (got()["got"] == expected) return true;
        std::this_thread::sleep_for(100ms);
      }
      return false;
    };

    ASSERT_TRUE(driver.wait_loaded_and_shown("main"));
    ASSERT_TRUE(post(1));
    ASSERT_TRUE(page_got(Json::array({1}))) << got().dump();
    EXPECT_EQ(got()["hasWebview"], true);

    show(remote.url("/remote.html"));
    EXPECT_EQ(got()["hasWebview"], false);
    ASSERT_TRUE(post(2));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(got()["got"], Json::array()) << "a remote page received a shared buffer";

    show(driver.app().app_url("/receiver.html"));
    ASSERT_TRUE(post(3));
    ASSERT_TRUE(page_got(Json::array({3}))) << got().dump();
  });
}

TEST_F(DesktopBackend, ServedPagesCarryTheirPolicyAndTypes) {
  std::string blocked = "window.blockedRan = true;";
  test_.pages["/policy.html"] =
      page(std::string("<!doctype html><script>") + allowed_script + "</script><script>" + blocked +
               "</script><script type='module' src='/module.js'></script>",
           "text/html", {{"Content-Security-Policy", "script-src 'self' " + sha256_source(allowed_script)}});
  test_.pages["/module.js"] = page("window.moduleRan = true;", "text/javascript");
  test_.pages["/data.json"] = page(R"({"answer": 42})", "application/json");
  test_.setup = [](host::AppHandle& app) { return open_window(app, "main", "/policy.html"); };
  build();
  run([&](Driver& driver) {
    ASSERT_TRUE(driver.wait_loaded_and_shown("main"));
    auto seen = driver.run_js("main", R"(
        for (let i = 0; i < 100 && !window.moduleRan; i++) await new Promise((r) => setTimeout(r, 20));
        const data = await fetch('/data.json');
        const missing = await fetch('/not-there');
        return {allowed: !!window.allowedRan, blocked: !!window.blockedRan, module: !!window.moduleRan,
                violations: window.violations, type: data.headers.get('Content-Type'), data: await data.json(),
                missing: missing.status};)");
    ASSERT_TRUE(seen && (*seen)["ok"].get<bool>()) << (seen ? seen->dump() : "no answer");
    const auto& v = (*seen)["value"];
    EXPECT_TRUE(v["allowed"].get<bool>()) << "the hashed inline script did not run";
    EXPECT_FALSE(v["blocked"].get<bool>()) << "an inline script outside the policy ran";
    EXPECT_TRUE(v["module"].get<bool>()) << "the module script did not run";
    EXPECT_NE(v["violations"].dump().find("script-src"), std::string::npos) << v.dump();
    EXPECT_EQ(v["type"], "application/json");
    EXPECT_EQ(v["data"]["answer"], 42);
    EXPECT_EQ(v["missing"], 404);
  });
}

TEST_F(DesktopBackend, WindowsGetTheirAttributes) {
  host::Image icon{16, 16, host::Bytes(16 * 16 * 4, 0)};
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) icon.rgba[i] = icon.rgba[i + 3] = 255;
  test_.setup = [icon](host::AppHandle& app) -> host::Result<void> {
    auto fixed = host::WindowBuilder(app, "fixed", host::WebviewUrl::app("/tall.html"))
                     .title("Fixed")
                     .inner_size(420, 240)
                     .resizable(false)
                     .decorations(false)
                     .center()
                     .background_color({17, 18, 20, 255})
                     .build();
    if (!fixed) return fixed.error();
    auto sized = host::WindowBuilder(app, "sized", host::WebviewUrl::app("/index.html"))
                     .title("Sized")
                     .icon(icon)
                     .inner_size(800, 500)
                     .min_inner_size(600, 400)
                     .position(50, 60)
                     .build();
    if (!sized) return sized.error();
    auto hidden = host::WindowBuilder(app, "hidden", host::WebviewUrl::app("/index.html")).visible(false).build();
    if (!hidden) return hidden.error();
    return {};
  };
  build();
  run([&](Driver& driver) {
    ASSERT_TRUE(driver.wait_loaded_and_shown("fixed"));
    ASSERT_TRUE(driver.wait_loaded_and_shown("sized"));
    auto fixed = driver.settled_geometry("fixed", 420, 240);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->width, 420);
    EXPECT_EQ(fixed->height, 240);
    EXPECT_FALSE(fixed->decorated);
    EXPECT_EQ(fixed->frame_width, 420) << "an undecorated window has no frame";
    EXPECT_EQ(fixed->frame_height, 240);
    EXPECT_EQ(fixed->title, "Fixed");
    auto area = driver.on_main([] {
      GdkRectangle work;
      gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()), &work);
      return work;
    });
    ASSERT_TRUE(area);
    EXPECT_NEAR(fixed->x, area->x + (area->width - 420) / 2, 2);
    EXPECT_NEAR(fixed->y, area->y + (area->height - 240) / 2, 2);

    auto sized = driver.settled_geometry("sized", 800, 500);
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->width, 800);
    EXPECT_EQ(sized->height, 500);
    EXPECT_TRUE(sized->decorated);
    EXPECT_EQ(sized->x, 50);
    EXPECT_EQ(sized->y, 60);
    EXPECT_EQ(sized->title, "Sized");
    auto icon_width = driver.on_main([&] {
      GdkPixbuf* set = gtk_window_get_icon(driver.window("sized")->gtk_window());
      return set ? gdk_pixbuf_get_width(set) : 0;
    });
    EXPECT_EQ(icon_width, 16);

    // A resizable window follows a resize down to its minimum; a fixed one does not move.
    auto grown = driver.try_resize("sized", 900, 600);
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->width, 900);
    EXPECT_EQ(grown->height, 600);
    auto shrunk = driver.try_resize("sized", 100, 100);
    ASSERT_TRUE(shrunk);
    EXPECT_EQ(shrunk->width, 600);
    EXPECT_EQ(shrunk->height, 400);

    auto hidden = driver.geometry("hidden");
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(hidden->visible);

    // The background colour reaches the screen where the page paints nothing.
    auto shot = pelora::e2e::artifact_dir() / "backend-window-attributes.png";
    ASSERT_TRUE(driver.screenshot(shot));
    auto picture = Driver::read_picture(shot);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->at(fixed->x + 210, fixed->y + 200), 0x111214u);

    auto still = driver.try_resize("fixed", 600, 600);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->width, 420);
    EXPECT_EQ(still->height, 240);
  });
}

TEST_F(DesktopBackend, CloseRequestsGoThroughTheHook) {
  std::vector<std::string> events;
  std::mutex events_mutex;
  test_.on_window_event = [&](host::Window& window, host::WindowEvent& event) {
    std::lock_guard lock(events_mutex);
    if (event.kind == host::WindowEvent::Kind::CloseRequested) {
      events.push_back(window.label() + " close");
      if (window.label() == "keep") event.prevent_close();
    }
  };
  test_.setup = [](host::AppHandle& app) -> host::Result<void> {
    for (const char* label : {"keep", "go", "page"})
      if (auto r = open_window(app, label, "/index.html"); !r) return r;
    return {};
  };
  build();
  run([&](Driver& driver) {
    for (const char* label : {"keep", "go", "page"}) ASSERT_TRUE(driver.wait_loaded_and_shown(label));
    // As the window manager's close button asks.
    driver.on_main([&] {
      gtk_window_close(driver.window("keep")->gtk_window());
      gtk_window_close(driver.window("go")->gtk_window());
      return true;
    });
    EXPECT_TRUE(driver.wait_until([&] { return !driver.window("go"); }));
    (void)driver.run_js("page", "window.close(); return true;");
    EXPECT_TRUE(driver.wait_until([&] { return !driver.window("page"); }));
    EXPECT_TRUE(driver.window_exists("keep"));
    std::lock_guard lock(events_mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"keep close", "go close", "page close"}));
  });
}

// What the window manager and the user do to a window reaches the window-event hooks and, as the
// framework's events, that window's page.
TEST_F(DesktopBackend, FocusBlurResizeAndMoveReachTheHooksAndThePage) {
  std::vector<std::string> events;
  std::mutex events_mutex;
  test_.on_window_event = [&](host::Window& window, host::WindowEvent& event) {
    using Kind = host::WindowEvent::Kind;
    std::string seen = window.label();
    if (event.kind == Kind::Focused) seen += " focused";
    else if (event.kind == Kind::Unfocused) seen += " unfocused";
    else if (event.kind == Kind::Resized) seen += " resized " + std::to_string(event.size.width) + "x" + std::to_string(event.size.height);
    else if (event.kind == Kind::Moved) seen += " moved " + std::to_string(event.position.x) + "," + std::to_string(event.position.y);
    else return;
    std::lock_guard lock(events_mutex);
    events.push_back(seen);
  };
  test_.setup = [](host::AppHandle& app) -> host::Result<void> {
    for (const char* label : {"first", "second"})
      if (auto r = open_window(app, label, "/index.html"); !r) return r;
    return {};
  };
  build();
  run([&](Driver& driver) {
    for (const char* label : {"first", "second"}) ASSERT_TRUE(driver.wait_loaded_and_shown(label));
    auto listening = driver.run_js("first", R"(
        window.__events = [];
        for (const name of ['window://focus', 'window://blur', 'window://resized', 'window://moved'])
          window.__PELORA_IPC__.addEventListener(name, (e) => window.__events.push(e));
        return true;)");
    ASSERT_TRUE(listening && (*listening)["ok"] == true);
    // Each step waits for its event among those that came after it was taken.
    auto step = [&](const std::function<void(Driver&)>& action, const std::vector<std::string>& expected) {
      std::size_t from = 0;
      {
        std::lock_guard lock(events_mutex);
        from = events.size();
      }
      driver.on_main([&] {
        action(driver);
        return true;
      });
      EXPECT_TRUE(driver.wait_until([&] {
        std::lock_guard lock(events_mutex);
        return std::all_of(expected.begin(), expected.end(), [&](const std::string& wanted) {
          return std::find(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(), wanted) != events.end();
        });
      }, 10s)) << "waited for " << Json(expected).dump() << "; saw " << [&] {
        std::lock_guard lock(events_mutex);
        return Json(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(from), events.end())).dump();
      }();
    };
    step([](Driver& d) { (void)d.app().get_window("first")->set_focus(); }, {"first focused"});
    step([](Driver& d) { (void)d.app().get_window("second")->set_focus(); }, {"first unfocused", "second focused"});
    step([](Driver& d) { gtk_window_resize(d.window("first")->gtk_window(), 700, 500); }, {"first resized 700x500"});
    step([](Driver& d) { gtk_window_move(d.window("first")->gtk_window(), 100, 120); }, {"first moved 100,120"});

    auto heard = driver.run_js("first", "return window.__events;");
    ASSERT_TRUE(heard && (*heard)["ok"] == true);
    for (const auto& expected : {Json{{"event", "window://focus"}, {"payload", nullptr}},
                                 Json{{"event", "window://blur"}, {"payload", nullptr}},
                                 Json{{"event", "window://resized"}, {"payload", {{"width", 700}, {"height", 500}}}},
                                 Json{{"event", "window://moved"}, {"payload", {{"x", 100}, {"y", 120}}}}}) {
      const auto& list = (*heard)["value"];
      EXPECT_NE(std::find(list.begin(), list.end(), expected), list.end()) << expected.dump() << " not in " << list.dump();
    }
  });
}

TEST_F(DesktopBackend, MainThreadPostsKeepTheirOrderUntilTheLoopEnds) {
  build();
  std::vector<int> seen[4];
  std::atomic<int> off_main{0};
  run([&](Driver& driver) {
    auto app = driver.app();
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
      posters.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i)
          ASSERT_TRUE(app.run_on_main_thread([&, t, i] {
            if (!app.on_main_thread()) ++off_main;
            seen[t].push_back(i);
          }));
      });
    for (auto& poster : posters) poster.join();
    ASSERT_TRUE(driver.wait_until([&] {
      return seen[0].size() == 300 && seen[1].size() == 300 && seen[2].size() == 300 && seen[3].size() == 300;
    }));
  });
  for (const auto& one : seen) {
    std::vector<int> expected(300);
    for (int i = 0; i < 300; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(one, expected);
  }
  EXPECT_EQ(off_main.load(), 0);
  auto late = test_.app->handle().run_on_main_thread([] {});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.message(), "the event loop has ended");
}

TEST_F(DesktopBackend, NewWindowsShareTheOpenersEngine) {
  test_.setup = [](host::AppHandle& app) -> host::Result<void> {
    // The handler lives in a window of the application: holding the application would keep it,
    // its windows and their hooks (into this test) alive after the test.
    std::weak_ptr<host::AppShared> weak = app.shared();
    auto main = host::WindowBuilder(app, "main", host::WebviewUrl::app("/index.html"))
                    .on_new_window([weak](const host::NewWindowRequest& request) {
                      auto shared = weak.lock();
                      if (!shared || request.url != "about:blank#pelora-screen-share") return host::NewWindowResponse::deny();
                      auto created = host::WindowBuilder(host::AppHandle(shared), "share", host::WebviewUrl::external(request.url))
                                         .opener_environment(request.opener_environment)
                                         .title("Share")
                                         .inner_size(960, 540)
                                         .on_navigation([](const std::string& url) {
                                           return url == "about:blank" || url == "about:blank#pelora-screen-share";
                                         })
                                         .on_document_title_changed([](host::Window& window, const std::string& title) {
                                           (void)window.set_title(title);
                                         })
                                         .build();
                      if (!created) return host::NewWindowResponse::deny();
                      return host::NewWindowResponse{host::NewWindowResponse::Kind::Create, created->impl()};
                    })
                    .build();
    if (!main) return main.error();
    return {};
  };
  build();
  run([&](Driver& driver) {
    ASSERT_TRUE(driver.wait_loaded_and_shown("main"));
    auto opened = driver.run_js("main", R"(
        window.share = window.open('about:blank#pelora-screen-share', '_blank', 'left=100,top=120,width=300,height=200');
        const refused = window.open('https://example.invalid/', '_blank');
        const bare = window.open('about:blank', '_blank');
        return {share: window.share !== null, refused: refused === null, bare: bare === null};)");
    ASSERT_TRUE(opened && (*opened)["ok"].get<bool>()) << (opened ? opened->dump() : "no answer");
    EXPECT_TRUE((*opened)["value"]["share"].get<bool>()) << "the page got no window";
    EXPECT_TRUE((*opened)["value"]["refused"].get<bool>());
    EXPECT_TRUE((*opened)["value"]["bare"].get<bool>());
    ASSERT_TRUE(driver.wait_loaded_and_shown("share"));
    auto share = driver.settled_geometry("share", 960, 540);
    ASSERT_TRUE(share);
    EXPECT_EQ(share->width, 960);
    EXPECT_EQ(share->height, 540);
    EXPECT_EQ(share->x, 100) << "the page's requested position";
    EXPECT_EQ(share->y, 120);
    EXPECT_EQ(share->url, "about:blank#pelora-screen-share");
    EXPECT_EQ(driver.on_main([&] { return driver.app().windows().size(); }), 2u);

    // The opener writes into the window it got; the title follows the document.
    (void)driver.run_js("main", "window.share.document.title = 'Sharing screen'; return true;");
    EXPECT_TRUE(driver.wait_until([&] {
      return std::string(gtk_window_get_title(driver.window("share")->gtk_window())) == "Sharing screen";
    }, 5s));
    // Navigation away from the blank pages is refused.
    (void)driver.run_js("main", "window.share.location.href = 'pelora-app://localhost/index.html'; return true;");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(driver.geometry("share")->url, "about:blank#pelora-screen-share");
  });
}

// The first window of the context takes the web view whose web process began to start with the
// event loop, whether that process is still starting or runs already: the window's own scripts
// and page, its page the first in its loads and its history.
class FirstWindow : public DesktopBackend, public ::testing::WithParamInterface<bool> {
 protected:
  host::Result<void> open_recorded(host::AppHandle& app, const std::string& label) {
    auto window = host::WindowBuilder(app, label, host::WebviewUrl::app("/index.html"))
                      .on_page_load([this](host::Window&, const host::PageLoad& load) {
                        std::lock_guard lock(test_.mutex);
                        loads_.push_back(load.url);
                      })
                      .build();
    if (!window) return window.error();
    return {};
  }
  std::vector<std::string> loads() {
    std::lock_guard lock(test_.mutex);
    return loads_;
  }
  std::vector<std::string> loads_;
};

TEST_P(FirstWindow, TakesTheViewWarmedWithTheLoop) {
  const bool while_it_starts = GetParam();
  // Earlier tests of this process may still be ending theirs.
  const auto earlier = pelora::testing::own_web_processes();
  auto started_here = [&] {
    std::size_t count = 0;
    for (pid_t pid : pelora::testing::own_web_processes())
      count += std::find(earlier.begin(), earlier.end(), pid) == earlier.end() ? 1 : 0;
    return count;
  };
  if (while_it_starts) test_.setup = [this](host::AppHandle& app) { return open_recorded(app, "main"); };
  build();
  run([&](Driver& driver) {
    if (!while_it_starts) {
      ASSERT_TRUE(driver.wait_until([&] { return started_here() >= 1; }, 10s))
          << "no web process started with the event loop";
      std::this_thread::sleep_for(1500ms);  // it runs by now
      ASSERT_TRUE(driver.on_main([&] { return open_recorded(driver.app(), "main").ok(); }).value_or(false));
    }
    ASSERT_TRUE(driver.wait_loaded_and_shown("main"));
    auto echoed = driver.invoke("main", "echo", Json{{"n", 1}});
    EXPECT_TRUE(echoed["ok"].get<bool>()) << "the window's bridge is missing: " << echoed.dump();
    auto history = driver.run_js("main", "return history.length;");
    ASSERT_TRUE(history && (*history)["ok"].get<bool>());
    EXPECT_EQ((*history)["value"], 1);
    EXPECT_FALSE(loads().empty());
    for (const auto& url : loads()) EXPECT_EQ(url, "pelora-app://localhost/index.html");
  });
}

INSTANTIATE_TEST_SUITE_P(, FirstWindow, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& param) {
  return param.param ? std::string("WhileItsProcessStarts") : std::string("OnceItsProcessRuns");
});

TEST_F(DesktopBackend, PermissionRequestsReachTheHandlers) {
  std::vector<std::pair<host::PermissionKind, std::string>> asked;
  std::mutex asked_mutex;
  test_.setup = [&](host::AppHandle& app) -> host::Result<void> {
    if (auto r = open_window(app, "main", "/index.html"); !r) return r;
    auto window = app.get_window("main");
    return window->with_platform_webview([&](host::PlatformWebview& webview) {
      (void)webview.add_permission_requested_handler([&](host::PermissionRequest& request) -> host::Result<void> {
        std::lock_guard lock(asked_mutex);
        asked.emplace_back(request.kind, request.uri);
        if (request.kind == host::PermissionKind::Microphone || request.kind == host::PermissionKind::Camera)
          request.state = host::PermissionState::Allow;
        return {};
      });
    });
  };
  build();
  run([&](Driver& driver) {
    ASSERT_TRUE(driver.wait_loaded_and_shown("main"));
    // No real devices under a virtual X server: the engine's stand-ins answer.
    driver.on_main([&] {
      WebKitSettings* settings = webkit_web_view_get_settings(driver.window("main")->web_view());
      g_object_set(settings, "enable-mock-capture-devices", TRUE, nullptr);
      return true;
    });
    auto media = driver.run_js("main", R"(
        const stream = await navigator.mediaDevices.getUserMedia({audio: true, video: true});
        const kinds = stream.getTracks().map((t) => t.kind).sort();
        stream.getTracks().forEach((t) => t.stop());
        const where = await new Promise((resolve) => navigator.geolocation.getCurrentPosition(
            () => resolve('granted'), (e) => resolve('refused ' + e.code), {timeout: 5000}));
        return {kinds, where};)");
    ASSERT_TRUE(media && (*media)["ok"].get<bool>()) << (media ? media->dump() : "no answer");
    EXPECT_EQ((*media)["value"]["kinds"], (Json{"audio", "video"}));
    EXPECT_EQ((*media)["value"]["where"], "refused 1") << "a request left at its default gets the engine's answer";
    std::lock_guard lock(asked_mutex);
    std::set<host::PermissionKind> kinds;
    for (const auto& [kind, uri] : asked) {
      kinds.insert(kind);
      EXPECT_EQ(uri, "pelora-app://localhost/index.html");
    }
    EXPECT_EQ(kinds, (std::set<host::PermissionKind>{host::PermissionKind::Microphone, host::PermissionKind::Camera,
                                                      host::PermissionKind::Geolocation}));
  });
}

TEST_F(DesktopBackend, DownloadsGoWhereTheHandlerSaysAndNeverOverwrite) {
  auto folder = std::filesystem::temp_directory_path() / ("pelora-e2e-downloads-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  { std::ofstream(folder / "report.txt") << "keep me"; }
  LoopbackHttpServer remote({
      {"/report.txt", {"text/plain", "downloaded text", "Content-Disposition: attachment; filename=\"report.txt\"\r\n"}},
      {"/refuse.txt", {"text/plain", "never saved", "Content-Disposition: attachment\r\n"}},
  });
  std::vector<std::string> requested;
  std::vector<host::DownloadFinished> finished;
  std::mutex download_mutex;
  test_.setup = [&](host::AppHandle& app) -> host::Result<void> {
    auto window = host::WindowBuilder(app, "main", host::WebviewUrl::app("/index.html"))
                      .on_download(
                          [&](host::DownloadRequest& request) {
                            std::lock_guard lock(download_mutex);
                            requested.push_back(request.destination.filename().string());
                            if (request.url.find("refuse") != std::string::npos) return false;
                            // Where the handler wants it, even though a file is there already.
                            request.destination = folder / request.destination.filename();
                            return true;
                          },
                          [&](const host::DownloadFinished& done) {
                            std::lock_guard lock(download_mutex);
                            finished.push_back(done);
                          })
                      .build();
    if (!window) return window.error();
    return {};
  };
  build();
  run([&](Driver& driver) {
    ASSERT_TRUE(driver.wait_loaded_and_shown("main"));
    // One link at a time, each once the handler has seen the one before: a second click that
    // comes while the first response is still on its way replaces that navigation, and the
    // first download is never asked about.
    const std::vector<std::pair<std::string, std::string>> links{
        {"'" + remote.url("/refuse.txt") + "'", ""}, {"'" + remote.url("/report.txt") + "'", ""},
        {"URL.createObjectURL(new Blob(['blob text'], {type: 'text/plain'}))", "notes.txt"}};
    for (std::size_t i = 0; i < links.size(); ++i) {
      auto clicked = driver.run_js("main", "const link = document.createElement('a'); link.href = " + links[i].first +
                                               "; const name = " + Json(links[i].second).dump() + R"(;
          if (name) link.download = name;
          document.body.append(link);
          link.click();
          return true;)");
      ASSERT_TRUE(clicked && (*clicked)["ok"].get<bool>()) << (clicked ? clicked->dump() : "no answer");
      ASSERT_TRUE(driver.wait_until([&] {
        std::lock_guard lock(download_mutex);
        return requested.size() > i;
      })) << "the handler was not asked about link " << i;
    }
    ASSERT_TRUE(driver.wait_until([&] {
      std::lock_guard lock(download_mutex);
      return finished.size() >= 2;
    }));
    std::this_thread::sleep_for(300ms);
  });
  std::lock_guard lock(download_mutex);
  EXPECT_EQ(requested, (std::vector<std::string>{"refuse.txt", "report.txt", "notes.txt"}));
  ASSERT_EQ(finished.size(), 2u) << "a refused download reports nothing";
  std::map<std::string, host::DownloadFinished> by_name;
  for (const auto& done : finished) by_name[done.path ? done.path->filename().string() : "?"] = done;
  ASSERT_TRUE(by_name.count("report (1).txt")) << "an existing file was not avoided";
  EXPECT_TRUE(by_name["report (1).txt"].success);
  EXPECT_EQ(by_name["report (1).txt"].url, remote.url("/report.txt"));
  ASSERT_TRUE(by_name.count("notes.txt"));
  EXPECT_TRUE(by_name["notes.txt"].success);
  auto text = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(text(folder / "report (1).txt"), "downloaded text");
  EXPECT_EQ(text(folder / "notes.txt"), "blob text");
  EXPECT_EQ(text(folder / "report.txt"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(folder / "refuse.txt"));
  std::filesystem::remove_all(folder);
}

TEST_F(DesktopBackend, TrayIconReportsClicksAndMenuChoices) {
  std::vector<std::string> events;
  std::mutex events_mutex;
  test_.setup = [&](host::AppHandle& app) -> host::Result<void> {
    host::TraySpec spec;
    spec.id = "pelora-e2e-tray";
    spec.tooltip = "Pelora";
    spec.icon = host::Image{22, 22, host::Bytes(22 * 22 * 4, 200)};
    spec.menu = {{"show", "Show Pelora", true}, {"quit", "Quit", true}};
    spec.show_menu_on_left_click = false;
    spec.on_menu_event = [&](const std::string& id) {
      std::lock_guard lock(events_mutex);
      events.push_back("menu " + id);
    };
    spec.on_icon_event = [&](const host::TrayIconEvent& event) {
      if (event.kind != host::TrayIconEvent::Kind::Click) return;
      std::lock_guard lock(events_mutex);
      events.push_back(std::string(event.button == host::TrayIconEvent::Button::Left ? "left " : "right ") +
                       (event.state == host::TrayIconEvent::ButtonState::Up ? "up" : "down"));
    };
    auto tray = app.backend().create_tray(std::move(spec));
    if (!tray) return tray.error();
    return {};
  };
  build();
  auto count = [&] {
    std::lock_guard lock(events_mutex);
    return events.size();
  };
  run([&](Driver& driver) {
    auto icon = pelora::e2e::tray_icon_window();
    ASSERT_TRUE(icon) << "the icon never appeared in the tray";
    ASSERT_TRUE(pelora::e2e::send_input({"mousemove", "--window", *icon, "8", "8", "click", "1"}));
    ASSERT_TRUE(driver.wait_until([&] { return count() >= 2; }, 5s));
    auto before = pelora::e2e::own_windows();
    ASSERT_TRUE(before) << "no search for this process's windows succeeded";
    ASSERT_TRUE(pelora::e2e::open_tray_menu(driver, *icon, *before));
    ASSERT_TRUE(pelora::e2e::send_input({"key", "Down", "Return"}));
    ASSERT_TRUE(driver.wait_until([&] {
      std::lock_guard lock(events_mutex);
      return !events.empty() && events.back().starts_with("menu");
    }, 5s));
  });
  // The open menu takes the right button's release.
  std::lock_guard lock(events_mutex);
  EXPECT_EQ(events, (std::vector<std::string>{"left down", "left up", "right down", "menu show"}));
}


}  // namespace
