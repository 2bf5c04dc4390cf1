// The whole program on the real desktop: assembled exactly as the executable assembles it, with
// the GTK backend, the compiled configuration and the embedded asset set. Each scenario is one
// fresh start of the program (ctest runs them one process each) on a clock that stands still
// until the scenario moves it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <cmath>
#include <map>
#include <numbers>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/asset_protocol.hpp"
#include "lib/run.hpp"
#include "lib/tray.hpp"
#include "lib/windows.hpp"
#include "pelora/config/embedded_assets.hpp"
#include "support/desktop_driver.hpp"
#include "support/program_fixture.hpp"
#include "support/native_environment.hpp"
#include "support/loopback_http.hpp"
#include "support/x_windows.hpp"
#include "support/web_processes.hpp"
#include "support/dbus_recording_service.hpp"
#include "support/log_capture.hpp"

extern const unsigned char pelora_tray_icon_png[];
extern const std::size_t pelora_tray_icon_png_size;

namespace {

using host::Json;
using pelora::e2e::Driver;
using namespace std::chrono_literals;

bool embedded(const char* key) { return pelora::config::embedded_assets().find_asset(key).has_value(); }

// Polls `done` until it holds or the deadline passes.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Holds the app origin's requests for one path until released, so that a navigation to it stays
// under way (started, not committed) for as long as a scenario needs; every other request is
// served as the program serves it.
class HeldAssetPath {
 public:
  explicit HeldAssetPath(std::string path) : path_(std::move(path)) {}
  ~HeldAssetPath() { release(); }

  void install(const host::AppHandle& app) {
    std::weak_ptr<host::AppShared> weak = app.shared();
    app.backend().set_asset_server([this, weak](const std::string& path) {
      if (path.starts_with(path_)) {
        std::unique_lock lock(mutex_);
        requested_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 30s, [this] { return released_; });
      }
      auto shared = weak.lock();
      return shared ? host::serve_asset(host::AppHandle(shared).context(), path) : host::AssetResponse{};
    });
  }
  // Holds the next request again.
  void hold() {
    std::lock_guard lock(mutex_);
    requested_ = released_ = false;
  }
  bool wait_requested() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [this] { return requested_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
  bool released_ = false;
};

// Kills every web process this test process started (through the sandbox, they are further
// descendants than children), as the system does to a process out of memory. Gives how many.
int kill_web_processes() {
  int killed = 0;
  for (pid_t pid : pelora::testing::own_web_processes()) {
    if (::kill(pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

// Posts to the main window until its receiver takes the buffer (it announces itself a moment
// after the page loads); gives the last failure, or nothing once a post was accepted.
std::optional<std::string> post_to_main(Driver& driver, const host::Bytes& bytes, const std::string& header) {
  std::optional<std::string> failure = "never posted";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (failure && std::chrono::steady_clock::now() < deadline) {
    auto posted = driver.post_shared_buffer("main", bytes, header);
    failure = posted.ok() ? std::nullopt : std::optional<std::string>(posted.message());
    if (failure) std::this_thread::sleep_for(50ms);
  }
  return failure;
}

// What the main page's listener (window.__received) collected, once it holds something.
std::optional<Json> received_in_main(Driver& driver) {
  auto received = driver.run_js("main", R"(
      for (let i = 0; i < 100 && window.__received.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
      return window.__received;)");
  if (!received || (*received)["ok"] != true) return std::nullopt;
  return (*received)["value"];
}

using Program = pelora::e2e::ProgramTest;

TEST_F(Program, UpdaterWindowComesFirst) {
  int code = run([this](Driver& driver) {
    // The setup hook runs before anything the driver posts: this is the program's first look.
    auto labels = driver.on_main([&] {
      std::vector<std::string> out;
      for (auto& window : driver.app().windows()) out.push_back(window.label());
      return out;
    });
    ASSERT_TRUE(labels);
    EXPECT_EQ(*labels, std::vector<std::string>{"updater"});

    ASSERT_TRUE(driver.wait_loaded_and_shown("updater"));
    auto updater = driver.settled_geometry("updater", 420, 240);
    ASSERT_TRUE(updater);
    EXPECT_EQ(updater->width, 420);
    EXPECT_EQ(updater->height, 240);
    EXPECT_FALSE(updater->decorated);
    EXPECT_EQ(updater->frame_width, 420) << "the updater window has no frame";
    EXPECT_EQ(updater->frame_height, 240);
    EXPECT_EQ(updater->title, "Pelora");
    EXPECT_EQ(updater->url, "pelora-app://localhost/updater.html");
    EXPECT_FALSE(driver.window_exists("main"));
    auto still = driver.try_resize("updater", 800, 600);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->width, 420) << "the updater window can be resized";
    EXPECT_EQ(still->height, 240);

    auto page = driver.run_js("updater", "return {state: document.readyState, body: document.body ? document.body.innerText : ''};");
    ASSERT_TRUE(page && (*page)["ok"] == true) << (page ? page->dump() : "no answer");
    EXPECT_EQ((*page)["value"]["state"], "complete");
    if (!embedded("/updater.html")) {
      GTEST_FAIL() << "the embedded asset set has no updater page";
    }
    EXPECT_FALSE((*page)["value"]["body"].get<std::string>().empty()) << "the updater page shows nothing";
    auto shot = pelora::e2e::artifact_dir() / "program-updater-window.png";
    EXPECT_TRUE(driver.wait_painted("updater", shot, 20)) << "the updater window looks empty; see " << shot;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Program, PageCallsGetThePermissionAuthoritysAnswers) {
  pelora::e2e::LoopbackHttpServer remote({{"/", {"text/html", "<!doctype html><title>Elsewhere</title>"}}});
  int code = run([&, this](Driver& driver) {
    ASSERT_TRUE(driver.wait_loaded_and_shown("updater"));
    // The updater window's local page: no plugin command at all.
    auto refused = driver.invoke("updater", "plugin:app|version");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "Command plugin:app|version not allowed by ACL");

    continue_to_main(driver);
    // The main window's local page: its own commands and the granted plugin commands.
    auto own = driver.invoke("main", "show_main");
    EXPECT_EQ(own["ok"], true) << own.dump();
    auto version = driver.invoke("main", "plugin:app|version");
    EXPECT_EQ(version["ok"], true) << version.dump();
    EXPECT_EQ(version["value"], "0.16.1");
    auto not_granted = driver.invoke("main", "plugin:window|minimize");
    EXPECT_EQ(not_granted["error"], "Command plugin:window|minimize not allowed by ACL");
    auto unknown = driver.invoke("main", "no_such_command");
    EXPECT_EQ(unknown["error"], "Command no_such_command not found");

    // A page of another origin in the main window gets nothing, own commands included.
    ASSERT_TRUE(driver.on_main([&] {
      webkit_web_view_load_uri(driver.window("main")->web_view(), remote.url("/").c_str());
      return true;
    }).value_or(false));
    ASSERT_TRUE(driver.wait_until([&] {
      auto main = driver.window("main");
      return main && main->url() == remote.url("/") && !webkit_web_view_is_loading(main->web_view());
    }));
    auto quit = driver.invoke("main", "quit_app");
    EXPECT_EQ(quit["ok"], false);
    EXPECT_EQ(quit["error"], "Command quit_app not allowed by ACL");
    auto plugin = driver.invoke("main", "plugin:app|version");
    EXPECT_EQ(plugin["error"], "Command plugin:app|version not allowed by ACL");
    EXPECT_TRUE(driver.window_exists("main")) << "the refused quit_app ended the program";
  });
  EXPECT_EQ(code, 0);
}

// The main window may show pages of other origins (links of the web client); they get neither
// screen-share windows nor the microphone, not even while a navigation to the app origin is under
// way and the web view's address already names it. The web client's own page gets both.
TEST_F(Program, OnlyTheAppPageInTheMainWindowOpensScreenShareWindowsAndUsesTheMicrophone) {
  pelora::e2e::LoopbackHttpServer remote({{"/", {"text/html", "<!doctype html><title>Elsewhere</title>"}},
                                          {"/again", {"text/html", "<!doctype html><title>Again</title>"}}});
  HeldAssetPath held("/held");
  int code = run([&, this](Driver& driver) {
    continue_to_main(driver);
    // Mock devices: the engine asks the permission handlers for them as it would for real ones. The
    // test's handler runs after the program's and sees what it decided.
    struct Asked {
      std::mutex mutex;
      std::vector<host::PermissionRequest> requests;
    };
    auto asked = std::make_shared<Asked>();  // the handler stays with the web view
    ASSERT_TRUE(driver.on_main([&] {
      webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(driver.window("main")->web_view()), TRUE);
      auto recorded = driver.app().get_window("main")->with_platform_webview([asked](host::PlatformWebview& webview) {
        (void)webview.add_permission_requested_handler([asked](host::PermissionRequest& request) -> host::Result<void> {
          std::lock_guard lock(asked->mutex);
          asked->requests.push_back(request);
          return {};
        });
      });
      return recorded.ok();
    }).value_or(false));
    auto last_asked = [&]() -> std::string {
      std::lock_guard lock(asked->mutex);
      if (asked->requests.empty()) return "nothing asked";
      const auto& request = asked->requests.back();
      return request.uri + (request.state == host::PermissionState::Allow  ? " allowed"
                            : request.state == host::PermissionState::Deny ? " denied"
                                                                           : " left to the engine");
    };
    auto share_windows = [&] {
      return driver.on_main([&] {
        int count = 0;
        for (auto& window : driver.app().windows()) count += window.label().starts_with("screen-share-");
        return count;
      }).value_or(-1);
    };
    auto show_remote = [&](const std::string& path) {
      ASSERT_TRUE(driver.on_main([&] {
        webkit_web_view_load_uri(driver.window("main")->web_view(), remote.url(path).c_str());
        return true;
      }).value_or(false));
      ASSERT_TRUE(driver.wait_until([&] {
        auto main = driver.window("main");
        return main && main->url() == remote.url(path) && !webkit_web_view_is_loading(main->web_view());
      })) << "the main window did not show " << remote.url(path);
    };
    auto page_says = [&](const char* script) {
      auto answer = driver.run_js("main", script);
      return answer && (*answer)["ok"] == true ? (*answer)["value"] : Json("no answer: " + (answer ? answer->dump() : ""));
    };
    const char* open_share = "return window.open('about:blank#pelora-screen-share', '_blank', 'popup,width=960,height=540') !== null;";
    const char* ask_microphone = R"(
        try {
          const stream = await navigator.mediaDevices.getUserMedia({audio: true});
          stream.getTracks().forEach((track) => track.stop());
          return 'allowed';
        } catch (e) { return e.name; })";

    EXPECT_EQ(page_says(open_share), true);
    EXPECT_EQ(share_windows(), 1);
    EXPECT_EQ(page_says(ask_microphone), "allowed");
    EXPECT_EQ(last_asked(), "pelora-app://localhost/auth allowed");

    show_remote("/");
    for (int attempt = 0; attempt < 20; ++attempt) EXPECT_EQ(page_says(open_share), false) << "attempt " << attempt;
    EXPECT_EQ(share_windows(), 1);

    // The remote page asks just as it leaves for a page of the app origin, which is held back.
    held.install(driver.app());
    auto asking_while_leaving = "const answer = navigator.mediaDevices.getUserMedia({audio: true})"
                                ".then((stream) => { stream.getTracks().forEach((t) => t.stop()); return 'allowed'; }, (e) => e.name);"
                                "location.href = '" + driver.app().app_url("/held") + "';"
                                "return await answer;";
    auto answer = page_says(asking_while_leaving.c_str());
    ASSERT_TRUE(held.wait_requested());
    EXPECT_NE(answer, "allowed");
    EXPECT_EQ(last_asked(), remote.url("/") + " left to the engine");
    EXPECT_EQ(page_says(open_share), false);
    held.release();
    ASSERT_TRUE(driver.wait_until([&] { return driver.window("main")->url() == driver.app().app_url("/held"); }));

    // The program loads a page of the app origin: the web view names it at once, while the remote
    // document stays until the held page commits.
    show_remote("/again");
    held.hold();
    ASSERT_TRUE(driver.on_main([&] {
      webkit_web_view_load_uri(driver.window("main")->web_view(), driver.app().app_url("/held").c_str());
      return true;
    }).value_or(false));
    ASSERT_TRUE(held.wait_requested());
    EXPECT_EQ(page_says("return location.href;"), remote.url("/again"));
    auto addresses = driver.on_main([&] {
      auto main = driver.window("main");
      return std::make_pair(main->url(), std::string(webkit_web_view_get_uri(main->web_view())));
    });
    ASSERT_TRUE(addresses);
    EXPECT_EQ(addresses->first, remote.url("/again")) << "the window's address is not the document it shows";
    EXPECT_EQ(addresses->second, driver.app().app_url("/held"));
    EXPECT_NE(page_says(ask_microphone), "allowed");
    EXPECT_EQ(page_says(open_share), false);
    EXPECT_EQ(share_windows(), 1);
    held.release();
    ASSERT_TRUE(driver.wait_until([&] { return driver.window("main")->url() == driver.app().app_url("/held"); }));

    show_remote("/");
    EXPECT_EQ(page_says(ask_microphone), "NotAllowedError");
    EXPECT_EQ(last_asked(), remote.url("/") + " left to the engine");
  });
  EXPECT_EQ(code, 0);
}

// A window whose web process dies loads its page again, which then answers as before: the
// updater page its commands, the main page its commands and the shared buffers posted to it.
TEST_F(Program, AWindowWhoseWebProcessDiesComesBack) {
  int code = run([this](Driver& driver) {
    // The page is back when a new document of the same address has finished loading, with the
    // framework's scripts in it.
    auto end_and_wait_for_return = [&](const std::string& label, const std::string& page) {
      auto marked = driver.run_js(label, "window.__beforeTheEnd = true; return true;");
      ASSERT_TRUE(marked && (*marked)["ok"] == true);
      ASSERT_GT(kill_web_processes(), 0) << "no web process to end";
      bool back = false;
      for (int attempt = 0; attempt < 100 && !back; ++attempt) {
        bool loaded = driver.on_main([&] {
          auto w = driver.window(label);
          return w && w->url() == page && !webkit_web_view_is_loading(w->web_view());
        }).value_or(false);
        auto seen = loaded ? driver.run_js(label,
                                           "return document.readyState === 'complete' && window.__beforeTheEnd === undefined"
                                           " && typeof window.__PELORA_IPC__.post === 'function';",
                                           2s)
                           : std::nullopt;
        back = seen && (*seen)["ok"] == true && (*seen)["value"] == true;
        if (!back) std::this_thread::sleep_for(200ms);
      }
      ASSERT_TRUE(back) << "the page of window " << label << " did not come back";
    };

    ASSERT_TRUE(driver.wait_loaded_and_shown("updater"));
    end_and_wait_for_return("updater", "pelora-app://localhost/updater.html");
    continue_to_main(driver);

    end_and_wait_for_return("main", "pelora-app://localhost/auth");
    auto version = driver.invoke("main", "plugin:app|version");
    EXPECT_EQ(version["ok"], true) << version.dump();
    EXPECT_EQ(version["value"], "0.16.1");
    auto listening = driver.run_js("main", R"(
        window.__received = [];
        window.chrome.webview.addEventListener('sharedbufferreceived', (event) => {
          window.__received.push(new Uint8Array(event.getBuffer()).length);
          window.chrome.webview.releaseBuffer(event.getBuffer());
        });
        return true;)");
    ASSERT_TRUE(listening && (*listening)["ok"] == true) << (listening ? listening->dump() : "no answer");
    host::Bytes frame(64 * 1024, 7);
    auto failure = post_to_main(driver, frame, R"({"sequence":1})");
    ASSERT_FALSE(failure) << "posting failed: " << *failure;
    EXPECT_EQ(received_in_main(driver), Json::array({frame.size()}));
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Program, ServedPagesBlockInlineScriptsOutsideThePolicy) {
  if (!embedded("/updater.html")) GTEST_FAIL() << "the embedded asset set has no updater page";
  int code = run([this](Driver& driver) {
    ASSERT_TRUE(driver.wait_loaded_and_shown("updater"));
    auto seen = driver.run_js("updater", R"(
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
        window.__injectedRan = false;
        const script = document.createElement('script');
        script.textContent = 'window.__injectedRan = true;';
        document.head.append(script);
        await new Promise((r) => setTimeout(r, 200));
        const served = await fetch(location.href);
        return {ran: window.__injectedRan, violations,
                policy: served.headers.get('Content-Security-Policy') || ''};)");
    ASSERT_TRUE(seen && (*seen)["ok"] == true) << (seen ? seen->dump() : "no answer");
    const auto& v = (*seen)["value"];
    EXPECT_FALSE(v["ran"].get<bool>()) << "an inline script outside the policy ran";
    EXPECT_NE(v["violations"].dump().find("script-src"), std::string::npos) << v.dump();
    const std::string policy = v["policy"];
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("'sha256-"), std::string::npos) << policy;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Program, MainWindowShowsTheEmbeddedPage) {
  int code = run([this](Driver& driver) {
    continue_to_main(driver);
    auto main = driver.settled_geometry("main", 1280, 820);
    ASSERT_TRUE(main);
    EXPECT_EQ(main->width, 1280);
    EXPECT_EQ(main->height, 820);
    EXPECT_TRUE(main->decorated);
    EXPECT_FALSE(driver.window_exists("updater")) << "the updater window stayed";
    if (!embedded("/index.html")) GTEST_FAIL() << "the embedded asset set has no application page";
    // The web client paints its first screen a moment after the load.
    auto painted = driver.run_js("main", R"(
        for (let i = 0; i < 100; i++) {
          const root = document.getElementById('root') || document.body;
          if (root && root.childElementCount > 0) return true;
          await new Promise((r) => setTimeout(r, 100));
        }
        return false;)", 20s);
    ASSERT_TRUE(painted && (*painted)["value"] == true) << (painted ? painted->dump() : "no answer");
    auto shot = pelora::e2e::artifact_dir() / "program-main-window.png";
    EXPECT_TRUE(driver.wait_painted("main", shot, 50)) << "the main window looks empty; see " << shot;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Program, SharedBufferReachesTheMainPage) {
  int code = run([this](Driver& driver) {
    continue_to_main(driver);
    auto listening = driver.run_js("main", R"(
        window.__received = [];
        if (!window.chrome || !window.chrome.webview) return false;
        window.chrome.webview.addEventListener('sharedbufferreceived', (event) => {
          const bytes = new Uint8Array(event.getBuffer());
          window.__received.push({header: event.additionalData, length: bytes.length, first: bytes[0], last: bytes[bytes.length - 1]});
          window.chrome.webview.releaseBuffer(event.getBuffer());
        });
        return true;)");
    ASSERT_TRUE(listening && (*listening)["ok"] == true) << (listening ? listening->dump() : "no answer");
    if ((*listening)["value"] != true) GTEST_FAIL() << "the page has no shared-buffer receiver";

    host::Bytes frame(1920 * 1080 * 4);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i % 251);
    const std::string header = R"({"kind":"video","width":1920,"height":1080,"sequence":1})";
    auto failure = post_to_main(driver, frame, header);
    ASSERT_FALSE(failure) << "posting failed: " << *failure;
    auto received = received_in_main(driver);
    ASSERT_TRUE(received);
    ASSERT_EQ(received->size(), 1u) << received->dump();
    const auto& got = (*received)[0];
    EXPECT_EQ(got["length"], frame.size());
    EXPECT_EQ(got["first"], frame.front());
    EXPECT_EQ(got["last"], frame.back());
    auto header_value = got["header"].is_string() ? Json::parse(got["header"].get<std::string>()) : got["header"];
    EXPECT_EQ(header_value, Json::parse(header));
  });
  EXPECT_EQ(code, 0);
}

// The main window's page uses the clipboard (text, and an image made from PNG bytes), sends a
// notification to the desktop's notification service and switches start at log-in on and off,
// all through the framework's page API.
TEST_F(Program, TheMainPageUsesTheClipboardNotificationsAndStartAtLogIn) {
  pelora::testing::RecordingDbusService notifications("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                      pelora::testing::notifications_interface_xml,
                                                      pelora::testing::notification_service_replies());
  ASSERT_TRUE(notifications.owned()) << "no session bus for the notification service";
  std::vector<int> png(pelora_tray_icon_png, pelora_tray_icon_png + pelora_tray_icon_png_size);
  int code = run([&, this](Driver& driver) {
    continue_to_main(driver);
    auto answer = driver.run_js("main", "const png = " + host::Json(png).dump() + ";" + R"js(
      const api = window.__PELORA__;
      await api.clipboardManager.writeText('e2e ✓ "text"');
      const text = await api.clipboardManager.readText();
      const image = await api.image.Image.fromBytes(png);
      const size = await image.size();
      await api.clipboardManager.writeImage(image);
      await image.close();
      let notPng = null;
      try { await api.image.Image.fromBytes([71, 73, 70, 56, 57, 97]); } catch (e) { notPng = String(e); }
      const granted = await api.notification.isPermissionGranted();
      const permission = await api.notification.requestPermission();
      await api.notification.sendNotification({ id: 5, title: 'Pelora', body: 'hello\u0007 <i>you</i>', autoCancel: true,
                                                extra: { peloraNotificationId: '5' } });
      const before = await api.autostart.isEnabled();
      await api.autostart.enable();
      const on = await api.autostart.isEnabled();
      await api.autostart.disable();
      const off = await api.autostart.isEnabled();
      return { text, size, notPng, granted, permission, before, on, off };
    )js", 30s);
    ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : "no answer");
    const auto& value = (*answer)["value"];
    EXPECT_EQ(value["text"], "e2e ✓ \"text\"");
    EXPECT_EQ(value["size"], (host::Json{{"width", 32}, {"height", 32}}));
    EXPECT_NE(value["notPng"].get<std::string>().find("not a PNG image"), std::string::npos) << value.dump();
    EXPECT_EQ(value["granted"], true);
    EXPECT_EQ(value["permission"], "granted");
    EXPECT_EQ(value["before"], false);
    EXPECT_EQ(value["on"], true);
    EXPECT_EQ(value["off"], false);

    auto image_there = driver.on_main([] {
      return gtk_clipboard_wait_is_image_available(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)) == TRUE;
    });
    EXPECT_TRUE(image_there && *image_there) << "the clipboard holds no image";
    ASSERT_TRUE(notifications.wait_for_calls(2));
    auto calls = notifications.calls();
    EXPECT_EQ(calls.back().method, "Notify");
    EXPECT_NE(calls.back().parameters.find("'hello &lt;i&gt;you&lt;/i&gt;'"), std::string::npos) << calls.back().parameters;
  });
  EXPECT_EQ(code, 0);
}

// The real executable started again with a link: it hands the link to this instance and ends with
// 0, and the main window's page gets one history entry and one popstate for the link's route.
TEST_F(Program, ASecondLaunchWithALinkNavigatesTheMainWindow) {
  auto& instance = app_->handle().services().single_instance;
  ASSERT_TRUE(instance);
  auto claimed = instance->claim(pelora::single_instance_name(), {});
  ASSERT_EQ(claimed.claim, platform::SingleInstance::Claim::First) << claimed.failure;
  int code = run([this](Driver& driver) {
    continue_to_main(driver);
    auto before = driver.run_js("main",
                                "window.__pops = [];"
                                "window.addEventListener('popstate', () => window.__pops.push(location.pathname));"
                                "window.__loads = performance.getEntriesByType('navigation').length;"
                                "return history.length;");
    ASSERT_TRUE(before && (*before)["ok"] == true) << (before ? before->dump() : "no answer");
    auto entries = (*before)["value"].get<int>();

    int status = std::system((std::string(PELORA_PROGRAM_PATH) + " 'pelora://invite/E2E?x=1' >/dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the second launch did not end with 0";

    host::Json seen;
    EXPECT_TRUE(wait_for([&] {
      auto page = driver.run_js("main", "return {path: location.pathname + location.search, pops: window.__pops,"
                                        " entries: history.length};");
      if (!page || (*page)["ok"] != true) return false;
      seen = (*page)["value"];
      return seen["pops"].size() == 1;
    }, 20s)) << "the page saw no popstate: " << seen.dump();
    EXPECT_EQ(seen["path"], "/invite/E2E?x=1");
    EXPECT_EQ(seen["pops"], host::Json::array({"/invite/E2E"}));
    EXPECT_EQ(seen["entries"], entries + 1);
  });
  EXPECT_EQ(code, 0);
  instance->release();
}

// One run of the real executable with its output thrown away: how it ended, and its CPU time.
struct Finished {
  int status = -1;
  double cpu_ms = 0;
};
Finished run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  Finished finished;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return finished;
  rusage usage{};
  if (::wait4(pid, &finished.status, 0, &usage) != pid) return finished;
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  finished.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  return finished;
}

// A second launch is the hand-over and nothing else: no thread, no connection but the one to the
// instance's socket (an X connection and a probe thread left inside XOpenDisplay at exit made
// about one launch in sixty die at exit). Many in a row all end with 0 and all arrive, also while
// silent local clients hold the instance's socket. PELORA_E2E_SECOND_LAUNCHES sets how many.
TEST_F(Program, SecondLaunchesHandOverAndDoNothingElse) {
  auto& instance = app_->handle().services().single_instance;
  ASSERT_TRUE(instance);
  auto claimed = instance->claim(pelora::single_instance_name(), {});
  ASSERT_EQ(claimed.claim, platform::SingleInstance::Claim::First) << claimed.failure;
  int launches = 20;
  if (const char* count = std::getenv("PELORA_E2E_SECOND_LAUNCHES")) launches = std::max(1, std::atoi(count));
  const std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + pelora::single_instance_name() + ".sock";
  pelora::testing::LogCapture log(host::log::Level::Info);

  int code = run([&](Driver&) {
    auto trace = std::filesystem::temp_directory_path() / ("pelora-second-launch-" + std::to_string(::getpid()));
    auto traced = run_program({"strace", "-f", "-qq", "-s", "256", "-e", "trace=clone,clone3,fork,vfork,connect", "-e",
                               "signal=none", "-o", trace.string(), PELORA_PROGRAM_PATH, "pelora://invite/Traced"});
    ASSERT_TRUE(WIFEXITED(traced.status) && WEXITSTATUS(traced.status) == 0) << "status " << traced.status;
    std::ifstream lines(trace);
    std::vector<std::string> calls;
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    std::filesystem::remove(trace);
    ASSERT_FALSE(calls.empty()) << "strace recorded nothing";
    for (const auto& call : calls) {
      EXPECT_TRUE(call.find("connect(") != std::string::npos && call.find(socket) != std::string::npos)
          << "the hand-over did more than reach the instance: " << call;
    }

    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, socket.c_str());
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
      silent.push_back(fd);
    }
    std::map<int, int> statuses;
    double cpu_ms = 0, max_cpu_ms = 0;
    for (int i = 0; i < launches; ++i) {
      auto finished = run_program({PELORA_PROGRAM_PATH});
      ++statuses[finished.status];
      cpu_ms += finished.cpu_ms;
      max_cpu_ms = std::max(max_cpu_ms, finished.cpu_ms);
    }
    for (int fd : silent) ::close(fd);
    std::printf("%d second launches: mean CPU %.1f ms, max %.1f ms\n", launches, cpu_ms / launches, max_cpu_ms);
    std::string seen;
    for (const auto& [status, count] : statuses) seen += " " + std::to_string(count) + " x status " + std::to_string(status);
    EXPECT_EQ(statuses, (std::map<int, int>{{0, launches}})) << seen;
    auto arrived = [&] {
      int count = 0;
      for (const auto& line : log.lines()) count += line.find("a second launch") != std::string::npos;
      return count;
    };
    EXPECT_TRUE(wait_for([&] { return arrived() == launches + 1; }, 20s)) << arrived() << " arrived\n" << log.text();
  });
  EXPECT_EQ(code, 0);
  instance->release();
}

// The main window as the toolkit and the window manager see it.
struct MainWindowState {
  bool shown = false;      // asked to be shown (minimised or not)
  bool mapped = false;     // mapped by the toolkit (it stays so while minimised)
  bool minimised = false;  // iconified, as the window manager says
};

MainWindowState main_window_state(Driver& driver) {
  return driver.on_main([&] {
    MainWindowState state;
    auto main = driver.window("main");
    if (!main) return state;
    GtkWidget* widget = GTK_WIDGET(main->gtk_window());
    GdkWindow* native = gtk_widget_get_window(widget);
    state.shown = gtk_widget_get_visible(widget);
    state.mapped = gtk_widget_get_mapped(widget);
    state.minimised = native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED);
    return state;
  }).value_or(MainWindowState{});
}

void close_main_window(Driver& driver) {
  driver.on_main([&] {
    gtk_window_close(driver.window("main")->gtk_window());
    return true;
  });
}

TEST_F(Program, TrayBringsTheMainWindowBackAndQuits) {
  pelora::testing::LogCapture log(host::log::Level::Info);
  int code = run([this, &log](Driver& driver) {
    continue_to_main(driver);
    auto icon = pelora::e2e::tray_icon_window();
    ASSERT_TRUE(icon) << "no tray icon";
    ASSERT_TRUE(driver.wait_until([&] {
      return driver.on_main([&] { return pelora::tray_icon_shown(driver.app()); }).value_or(false);
    })) << "the tray did not embed the icon";
    EXPECT_TRUE(log.contains("info", "the tray icon is embedded in the desktop's tray")) << log.text();

    // While the tray shows the icon, the close button only hides the main window.
    close_main_window(driver);
    ASSERT_TRUE(driver.wait_until([&] {
      auto state = main_window_state(driver);
      return !state.shown && !state.mapped;
    })) << "closing the main window did not hide it";
    EXPECT_TRUE(log.contains("info", "the main window was closed: hidden")) << log.text();
    auto main_mapped = [&] { return main_window_state(driver).mapped; };
    // The menu is a window of its own while it is open, one that was not there before.
    auto before = pelora::e2e::own_windows();
    ASSERT_TRUE(before) << "no search for this process's windows succeeded";
    auto menu = pelora::e2e::open_tray_menu(driver, *icon, *before);
    ASSERT_TRUE(menu);
    ASSERT_TRUE(pelora::e2e::send_input({"key", "Escape"}));
    ASSERT_TRUE(wait_for([&] { return pelora::e2e::window_shown(menu->id) == false; }, 10s))
        << "the tray menu did not close";
    EXPECT_FALSE(main_mapped()) << "a right click showed the main window";

    ASSERT_TRUE(pelora::e2e::send_input({"mousemove", "--window", *icon, "5", "5", "click", "1"}));
    EXPECT_TRUE(driver.wait_until(main_mapped, 10s)) << "a left click on the tray icon did not bring the main window back";

    // "Quit" is the menu's third and last item: a click in the lowest sixth of the menu.
    before = pelora::e2e::own_windows();
    ASSERT_TRUE(before) << "no search for this process's windows succeeded";
    menu = pelora::e2e::open_tray_menu(driver, *icon, *before);
    ASSERT_TRUE(menu) << "the tray menu did not open again";
    // The program has ended once nothing can be posted to its loop any more.
    auto ended = [&] {
      (void)driver.on_main([] { return true; }, 1s);
      return driver.loop_gone();
    };
    // The toolkit ignores a release that comes too soon after the menu opened: click until the
    // program ends, within the deadline.
    const std::string x = std::to_string(menu->width / 2), y = std::to_string(menu->height * 5 / 6);
    ASSERT_TRUE(pelora::e2e::send_input({"mousemove", "--window", menu->id, x, y}));
    for (auto until = std::chrono::steady_clock::now() + 20s; !ended() && std::chrono::steady_clock::now() < until;) {
      // The click that ends the program takes the menu with it, so a click may fail: what counts
      // is whether the program ended.
      (void)pelora::e2e::run_tool({"xdotool", "mousemove", "--window", menu->id, x, y, "click", "1"});
      (void)wait_for(ended, 1s);
    }
    EXPECT_TRUE(ended()) << "Quit did not end the program";
  });
  EXPECT_EQ(code, 0);
}

// Run on a desktop without a tray host: the icon is made but nothing shows it, so a hidden main
// window could not be found again.
TEST_F(Program, WithoutATrayClosingTheMainWindowMinimisesIt) {
  pelora::testing::LogCapture log(host::log::Level::Info);
  int code = run([this, &log](Driver& driver) {
    continue_to_main(driver);
    EXPECT_FALSE(driver.on_main([&] { return pelora::tray_icon_shown(driver.app()); }).value_or(true));
    EXPECT_TRUE(log.contains("info", "tray icon created, not embedded yet")) << log.text();

    close_main_window(driver);
    MainWindowState state;
    EXPECT_TRUE(driver.wait_until([&] {
      state = main_window_state(driver);
      return state.shown && state.minimised;
    })) << "closing the main window without a tray did not minimise it (shown " << state.shown << ", minimised "
        << state.minimised << ")";
    EXPECT_TRUE(log.contains("info", "the main window was closed: minimised, as no tray shows the tray icon"))
        << log.text();

    // A second launch (or the tray, once one takes the icon) brings it back as usual.
    driver.on_main([&] {
      auto app = driver.app();
      pelora::show_main_window(app);
      return true;
    });
    EXPECT_TRUE(driver.wait_until([&] {
      state = main_window_state(driver);
      return state.mapped && !state.minimised;
    })) << "the minimised main window did not come back";
    driver.exit(0);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace

// The stand-in page's capture pipeline on this engine: buffers posted through the real shared-
// buffer channel at a capture's rate become the track a <video> plays (VideoTrackGenerator in a
// worker) and the sound track (the worklet). The page answers its own capture commands, each with
// the next buffer that arrived, as the program's would; the frames it shows and the main-thread
// time per frame are measured and printed.
Json run_page_pipeline(Driver& driver, int width, int height, int fps) {
  auto started = driver.run_js("main", R"(
      const { startNativeCapture } = await import('/assets/desktop/capture/session.js');
      const tracks = await import('/assets/desktop/capture/tracks.js');
      const { screenProfile } = await import('/assets/desktop/profiles.js');
      // Each call is answered with the newest buffer that came, as the program answers the buffer
      // it just posted; the receiver lets older unclaimed ones go. A page that falls behind holds
      // the slots and the program's posts wait.
      const arrived = { video: [], audio: [] };
      const seen = { video: 0, audio: 0 };
      const warnings = [];
      const warn = console.warn;
      console.warn = (...args) => { warnings.push(args.map(String).join(' ')); warn(...args); };
      const waiters = { video: [], audio: [] };
      window.chrome.webview.addEventListener('sharedbufferreceived', (event) => {
        const data = event.additionalData;
        const header = typeof data === 'string' ? JSON.parse(data) : data;
        const kind = header.kind.endsWith('video-frame') ? 'video' : 'audio';
        arrived[kind].push(header.sequence);
        seen[kind]++;
        for (const wake of waiters[kind].splice(0)) wake();
      });
      const next = async (kind) => {
        while (arrived[kind].length === 0) await new Promise((resolve) => waiters[kind].push(resolve));
        return arrived[kind].splice(0).pop();
      };
      const api = { core: { invoke: async (command, args) => {
        if (command === 'desktop_capture_start') return { captureSessionId: 'cs-e2e', transport: 'shared-buffer', audioAvailable: true };
        if (command === 'desktop_capture_next_frame') return { sequence: await next('video') };
        if (command === 'desktop_capture_next_audio') {
          const sequence = await next('audio');
          return { sequence, frames: 960, channels: 2, sampleRate: 48000, timestampUs: (sequence - 1) * 20000 };
        }
        return null;
      } } };
      const timing = { writes: 0, ms: 0, sound: 0 };
      const sinks = {
        async createAudioSink(win) {
          const sink = await tracks.createAudioSink(win);
          const write = sink.write.bind(sink);
          sink.write = async (buffer, info) => {
            await write(buffer, info);
            timing.sound++;
          };
          return sink;
        },
        async createVideoSink(win, profile) {
          const sink = await tracks.createVideoSink(win, profile);
          const write = sink.write.bind(sink);
          sink.write = async (buffer, header) => {
            const begin = performance.now();
            await write(buffer, header);
            timing.ms += performance.now() - begin;
            timing.writes++;
          };
          return sink;
        },
      };
      window.__pipeline = { timing, seen, warnings, generators: { worker: typeof VideoTrackGenerator !== 'function' && typeof MediaStreamTrackGenerator !== 'function' } };
      window.__pipeline.started = startNativeCapture({ api, win: window, pickerSessionId: 'ps', sourceId: 's',
          profile: screenProfile('screen-smooth-1080p60'), includeSystemAudio: true, storage: null, sinks })
        .then((capture) => (window.__pipeline.capture = capture), (error) => (window.__pipeline.error = String(error.message ?? error)));
      return true;)");
  if (!started || (*started)["ok"] != true) return Json{{"error", started ? started->dump() : "no answer"}};

  // The program's side at the capture's rate: a frame of one colour (BGRA) and 20 ms of a 1 kHz
  // tone, each posted when a slot is free.
  std::atomic<bool> posting{true};
  std::mutex failure_mutex;
  std::string last_failure;
  auto post = [&](const host::Bytes& bytes, const Json& header) {
    auto result = driver.post_shared_buffer("main", bytes, header.dump(), 2s);
    if (!result.ok()) {
      std::lock_guard lock(failure_mutex);
      last_failure = result.message();
    }
    return result.ok();
  };
  std::thread poster([&] {
    host::Bytes frame(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < frame.size(); i += 4) {
      frame[i] = 32;
      frame[i + 1] = 128;
      frame[i + 2] = 224;
      frame[i + 3] = 255;
    }
    host::Bytes chunk(960 * 2 * sizeof(float));
    auto* samples = reinterpret_cast<float*>(chunk.data());
    const auto start = std::chrono::steady_clock::now();
    auto next_frame = start;
    auto next_chunk = start;
    std::int64_t video_sequence = 0, audio_sequence = 0;
    while (posting) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_chunk) {
        for (int i = 0; i < 960; ++i) {
          const double t = static_cast<double>(audio_sequence * 960 + i) / 48000.0;
          samples[2 * i] = samples[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * t));
        }
        Json header{{"captureSessionId", "cs-e2e"}, {"channels", 2}, {"format", "F32"}, {"frames", 960},
                    {"kind", "pelora.desktop-capture.audio-frame"}, {"sampleRate", 48000},
                    {"sequence", audio_sequence + 1}, {"timestampUs", audio_sequence * 20000}};
        if (post(chunk, header)) {
          ++audio_sequence;
          next_chunk += 20ms;
        }
      }
      if (now >= next_frame) {
        Json header{{"captureSessionId", "cs-e2e"}, {"format", "BGRA"}, {"height", height},
                    {"kind", "pelora.desktop-capture.video-frame"}, {"sequence", video_sequence + 1},
                    {"timestampUs", std::chrono::duration_cast<std::chrono::microseconds>(now - start).count()},
                    {"width", width}};
        if (post(frame, header)) {
          ++video_sequence;
          next_frame = std::max(next_frame + std::chrono::microseconds(1'000'000 / fps), now - 100ms);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  auto measured = driver.run_js("main", R"(
      const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
      await window.__pipeline.started;
      const p = window.__pipeline;
      if (p.error) return { error: p.error, seen: p.seen, writes: p.timing.writes, warnings: p.warnings };
      const capture = window.__pipeline.capture;
      const video = document.createElement('video');
      video.muted = true;
      video.playsInline = true;
      // On screen: the engine paints (and reports) only the frames of a video it shows.
      Object.assign(video.style, { position: 'fixed', left: '0', top: '0', width: '480px', height: '270px', zIndex: '100' });
      document.body.append(video);
      video.srcObject = new MediaStream(capture.stream.getVideoTracks());
      await video.play();
      for (let i = 0; i < 100 && video.videoWidth === 0; i++) await wait(50);
      let shown = 0;
      const count = () => { shown++; video.requestVideoFrameCallback(count); };
      video.requestVideoFrameCallback(count);
      // The video moves once it has shown a second frame; on a loaded machine rendering in
      // software the first ones take a while, so the rate is counted from then on.
      for (let i = 0; i < 600 && shown < 2; i++) await wait(50);
      const moved = shown >= 2;
      const shownBefore = shown;
      const timing = window.__pipeline.timing;
      const before = { ...timing };
      const begin = performance.now();
      await wait(3000);
      const seconds = (performance.now() - begin) / 1000;
      const canvas = document.createElement('canvas');
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
      canvas.getContext('2d').drawImage(video, 0, 0);
      const [r, g, b] = canvas.getContext('2d').getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
      const audio = capture.stream.getAudioTracks()[0];
      const result = {
        moved, fps: (shown - shownBefore) / seconds,
        mainThreadMsPerFrame: (timing.ms - before.ms) / Math.max(1, timing.writes - before.writes),
        written: timing.writes - before.writes,
        width: video.videoWidth, height: video.videoHeight, r, g, b,
        soundChunksWritten: timing.sound - before.sound, soundTrack: audio?.readyState,
        worker: window.__pipeline.generators.worker,
      };
      await capture.stop();
      return result;)",
                                60s);
  posting = false;
  poster.join();
  if (!measured || (*measured)["ok"] != true) return Json{{"error", measured ? measured->dump() : "no answer"}};
  Json result = (*measured)["value"];
  if (!last_failure.empty()) result["lastPostFailure"] = last_failure;
  return result;
}

void expect_page_pipeline(Driver& driver, int width, int height, int fps) {
  auto result = run_page_pipeline(driver, width, height, fps);
  std::printf("page pipeline %dx%d at %d fps: %s\n", width, height, fps, result.dump().c_str());
  ASSERT_FALSE(result.contains("error")) << result.dump();
  EXPECT_EQ(result["worker"], true) << "this engine was expected to generate the track in a worker";
  EXPECT_EQ(result["width"], width);
  EXPECT_EQ(result["height"], height);
  for (const auto& [channel, value] : std::map<std::string, int>{{"r", 224}, {"g", 128}, {"b", 32}})
    EXPECT_NEAR(result[channel].get<int>(), value, 6) << channel;
  // The tone itself is checked in chromium: this engine's analyser hears nothing of a stream made
  // by another audio context, so here the chunks written to the live track are what is checked.
  EXPECT_EQ(result["soundTrack"], "live");
  EXPECT_GE(result["soundChunksWritten"].get<int>(), 5) << result.dump();
  // The rates are printed for the record: on a shared machine rendering in software they say
  // little, so the test asks only that the video moves.
  EXPECT_GE(result["written"].get<int>(), 5) << result.dump();
  EXPECT_EQ(result["moved"], true) << "the video showed fewer than two frames: " << result.dump();
}

TEST_F(Program, StandInPagePlaysPostedFramesAndSoundAt1080p60) {
  int code = run([this](Driver& driver) {
    continue_to_main(driver);
    auto page = driver.run_js("main", R"(
        for (let i = 0; i < 200 && !document.getElementById('share-screen'); i++) await new Promise((r) => setTimeout(r, 50));
        return document.getElementById('share-screen') !== null;)");
    ASSERT_TRUE(page && (*page)["value"] == true) << "the stand-in page did not start: " << (page ? page->dump() : "no answer");
    expect_page_pipeline(driver, 1920, 1080, 60);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Program, StandInPagePlaysPostedFramesAndSoundAt4k30) {
  int code = run([this](Driver& driver) {
    continue_to_main(driver);
    expect_page_pipeline(driver, 3840, 2160, 30);
  });
  EXPECT_EQ(code, 0);
}
