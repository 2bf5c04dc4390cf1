// The application's windows on the simulated desktop: how each is built, what its handlers do,
// the screen-share windows the main page may open, and the main web view's engine settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "lib/app_icon.hpp"
#include "lib/main_webview.hpp"
#include "lib/screen_share_window.hpp"
#include "lib/windows.hpp"
#include "support/sim_program.hpp"

extern const unsigned char pelora_application_icon_png[];
extern const std::size_t pelora_application_icon_png_size;

namespace {

using host::sim::SimWindow;
using Ops = std::vector<std::string>;

// The window operations recorded since the first `from`.
Ops operations_since(const SimWindow& w, std::size_t from) {
  const auto& all = w.operations();
  return Ops(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
}

struct Windows : ::testing::Test {
  pelora::testing::SimProgram program;
  host::AppHandle handle;

  void SetUp() override {
    ASSERT_TRUE(program.start().ok()) << program.errors;
    handle = program.handle();
  }

  std::shared_ptr<SimWindow> window(const std::string& label) { return program.backend->window(label); }

  std::shared_ptr<SimWindow> create_main() {
    auto created = pelora::create_main_window(handle);
    EXPECT_TRUE(created.ok()) << created.message();
    return window("main");
  }

  // The main page opening a window, as window.open would.
  host::NewWindowResponse open_from_main(host::NewWindowRequest request) {
    auto main = window("main");
    if (!main) main = create_main();
    return main->request_new_window(std::move(request));
  }

  std::shared_ptr<SimWindow> open_screen_share(host::NewWindowRequest request = {pelora::screen_share_marker_url}) {
    auto response = open_from_main(std::move(request));
    EXPECT_EQ(response.kind, host::NewWindowResponse::Kind::Create);
    return std::dynamic_pointer_cast<SimWindow>(response.window);
  }
};

TEST_F(Windows, MainAndUpdaterAreBuiltAsTheTableSays) {
  struct Case {
    std::string label;
    std::string start_url;
    host::Size inner_size;
    std::optional<host::Size> min_inner_size;
    std::optional<bool> resizable;
    std::optional<bool> decorations;
    std::optional<bool> drag_and_drop;
  } cases[] = {
      {"main", "pelora-app://localhost/auth", {1280, 820}, host::Size{960, 640}, true, std::nullopt, false},
      {"updater", "pelora-app://localhost/updater.html", {420, 240}, std::nullopt, false, false, std::nullopt},
  };
  create_main();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto created = window(c.label);
    ASSERT_TRUE(created);
    const auto& a = created->attributes();
    EXPECT_EQ(created->spec().start_url, c.start_url);
    EXPECT_EQ(a.title, "Pelora");
    EXPECT_EQ(a.inner_size, c.inner_size);
    EXPECT_EQ(a.min_inner_size, c.min_inner_size);
    EXPECT_EQ(a.resizable, c.resizable);
    EXPECT_EQ(a.decorations, c.decorations);
    EXPECT_EQ(a.drag_and_drop, c.drag_and_drop);
    EXPECT_EQ(a.visible, false);
    EXPECT_FALSE(created->visible());
    EXPECT_TRUE(a.centered);
    EXPECT_EQ(a.background_color, (host::Color{17, 18, 20, 255}));
    ASSERT_TRUE(a.icon);
    EXPECT_EQ(a.icon->width, 512u);
    EXPECT_EQ(a.icon->height, 512u);
    EXPECT_EQ(a.icon->rgba.size(), 512u * 512u * 4u);
  }
  auto main = window("main");
  EXPECT_TRUE(main->attributes().on_new_window);
  EXPECT_TRUE(main->attributes().on_download_requested);
  EXPECT_FALSE(main->attributes().on_navigation);
}

TEST(AppIcon, DecodesTheCompiledImageAndRefusesBrokenOnes) {
  auto icon = pelora::application_icon();
  ASSERT_TRUE(icon.ok()) << icon.message();
  EXPECT_EQ(icon->width, 512u);
  EXPECT_EQ(icon->height, 512u);

  const std::vector<unsigned char> garbage(64, 0xab);
  const std::vector<unsigned char> truncated(pelora_application_icon_png,
                                             pelora_application_icon_png + pelora_application_icon_png_size / 2);
  for (const auto* bytes : {&garbage, &truncated}) {
    auto decoded = pelora::decode_png_rgba(bytes->data(), bytes->size());
    ASSERT_FALSE(decoded.ok());
    EXPECT_TRUE(decoded.message().starts_with("icon decoding failed: ")) << decoded.message();
  }
}

TEST_F(Windows, EachFinishedLoadPutsTheWindowInFront) {
  struct Case {
    std::string label;
    Ops on_finish;
    bool focused;
  } cases[] = {
      {"main", {"center", "show", "set_focus"}, true},
      {"updater", {"center", "show"}, false},
  };
  create_main();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto w = window(c.label);
    const auto created = w->operations().size();  // the main window's web-view set-up
    w->start_load();
    EXPECT_TRUE(operations_since(*w, created).empty());
    EXPECT_FALSE(w->visible());
    w->finish_load();
    EXPECT_EQ(operations_since(*w, created), c.on_finish);
    EXPECT_TRUE(w->visible());
    EXPECT_EQ(w->focused(), c.focused);

    // A reload (the user hid the window meanwhile) centres and shows it again.
    ASSERT_TRUE(w->hide().ok());
    w->reload();
    Ops twice = c.on_finish;
    twice.push_back("hide");
    twice.insert(twice.end(), c.on_finish.begin(), c.on_finish.end());
    EXPECT_EQ(operations_since(*w, created), twice);
    EXPECT_TRUE(w->visible());
  }
}

TEST_F(Windows, AFailedWindowOperationIsDroppedAndTheNextOneRuns) {
  struct Case {
    std::string failing;
    bool through_show_main;  // else a finished page load
    Ops expected;
  } cases[] = {
      {"center", false, {"center", "show", "set_focus"}},
      {"show", false, {"center", "show", "set_focus"}},
      {"set_focus", false, {"center", "show", "set_focus"}},
      {"show", true, {"show", "unminimize", "set_focus"}},
      {"unminimize", true, {"show", "unminimize", "set_focus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing + (c.through_show_main ? " via show_main_window" : " via page load"));
    pelora::testing::SimProgram fresh;
    ASSERT_TRUE(fresh.start().ok());
    auto app = fresh.handle();
    fresh.backend->on_window_created([&](SimWindow& w) { w.fail(c.failing); });
    ASSERT_TRUE(pelora::create_main_window(app).ok());
    auto main = fresh.backend->window("main");
    const auto created = main->operations().size();
    if (c.through_show_main) pelora::show_main_window(app);
    else main->finish_load();
    EXPECT_EQ(operations_since(*main, created), c.expected);
    EXPECT_EQ(main->focused(), c.failing != "set_focus");
  }

  // A failed hide still keeps the main window open.
  auto main = create_main();
  main->fail("hide");
  EXPECT_FALSE(main->request_close());
  EXPECT_TRUE(main->alive());
  EXPECT_FALSE(program.backend->exit_code());
}

TEST_F(Windows, CloseHidesTheMainWindowAndClosesTheOthers) {
  auto main = create_main();
  main->finish_load();
  window("updater")->finish_load();
  auto share = open_screen_share();
  ASSERT_TRUE(share);
  struct Case {
    std::shared_ptr<SimWindow> window;
    bool stays;
  } cases[] = {{main, true}, {window("updater"), false}, {share, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window->label());
    ASSERT_TRUE(c.window->visible());
    EXPECT_EQ(c.window->request_close(), !c.stays);
    EXPECT_EQ(c.window->alive(), c.stays);
    EXPECT_EQ(handle.get_window(c.window->label()).has_value(), c.stays);
    EXPECT_FALSE(c.window->visible() && c.stays);
  }
  EXPECT_FALSE(program.backend->exit_code());
  // The hidden main window comes back.
  pelora::show_main_window(handle);
  EXPECT_TRUE(main->visible());
}

TEST_F(Windows, ASecondCreateBringsTheExistingMainWindowForward) {
  auto main = create_main();
  main->finish_load();
  ASSERT_TRUE(main->hide().ok());
  (void)main->minimize();
  auto before = main->operations().size();

  ASSERT_TRUE(pelora::create_main_window(handle).ok());
  EXPECT_EQ(program.backend->created_labels(), (std::vector<std::string>{"updater", "main"}));
  EXPECT_EQ(operations_since(*main, before), (Ops{"show", "unminimize", "set_focus"}));
  EXPECT_TRUE(main->visible());
  EXPECT_FALSE(main->minimized());
  EXPECT_TRUE(main->focused());
}

TEST_F(Windows, ShowMainWindowWithoutAMainWindowDoesNothing) {
  pelora::show_main_window(handle);
  EXPECT_EQ(program.backend->created_labels(), std::vector<std::string>{"updater"});
  EXPECT_TRUE(window("updater")->operations().empty());
  EXPECT_FALSE(window("updater")->visible());
}

TEST_F(Windows, MainWindowCreationFailureIsReturned) {
  program.backend->fail_window_creation("main");
  auto created = pelora::create_main_window(handle);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.message(), "failed to create window main");
  EXPECT_FALSE(handle.get_window("main"));
}

TEST_F(Windows, OnlyTheExactMarkerAddressOpensAWindow) {
  struct Case {
    const char* url;
    bool opens;
  } cases[] = {
      {"about:blank#pelora-screen-share", true},
      {"about:blank", false},
      {"about:blank#", false},
      {"about:blank?x=1#pelora-screen-share", false},
      {"about:blank#pelora-screen-share?x=1", false},
      {"about:blank#pelora-screen-share#more", false},
      {"about:blank#pelora-screen-share/", false},
      {"about:blank#pelora-screen-share ", false},
      {" about:blank#pelora-screen-share", false},
      {"ABOUT:BLANK#pelora-screen-share", false},
      {"about:blank#Pelora-Screen-Share", false},
      {"about:blank#other", false},
      {"https://example.com/#pelora-screen-share", false},
      {"pelora-app://localhost/auth", false},
      {"", false},
  };
  create_main();
  for (const auto& c : cases) {
    auto before = program.backend->created_labels().size();
    auto response = open_from_main({c.url});
    EXPECT_EQ(response.kind == host::NewWindowResponse::Kind::Create, c.opens) << '"' << c.url << '"';
    EXPECT_EQ(response.window != nullptr, c.opens) << c.url;
    EXPECT_EQ(program.backend->created_labels().size(), before + (c.opens ? 1 : 0)) << c.url;
  }
}

// The main window may show other pages than the web client's; none of them opens a native
// window, however often it asks, and the page's address is parsed, not matched as text.
TEST_F(Windows, OnlyAPageOfTheAppOriginOpensScreenShareWindows) {
  struct Case {
    const char* page;
    bool opens;
  } cases[] = {
      {"pelora-app://localhost/auth", true},
      {"pelora-app://localhost/index.html?x=1#y", true},
      {"https://example.com/", false},
      {"http://localhost/auth", false},
      {"pelora-app://localhost.example.com/auth", false},
      {"pelora-app://localhost:8080/auth", false},
      {"about:blank", false},
      {"about:blank#pelora-screen-share", false},
      {"", false},
  };
  auto main = create_main();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    ASSERT_TRUE(main->navigate(c.page));
    auto before = program.backend->created_labels().size();
    // As a page opening window after window without any gesture.
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto response = main->request_new_window({pelora::screen_share_marker_url});
      EXPECT_EQ(response.kind == host::NewWindowResponse::Kind::Create, c.opens);
    }
    EXPECT_EQ(program.backend->created_labels().size(), before + (c.opens ? 20 : 0));
  }
}

TEST_F(Windows, AScreenShareWindowOpensAt960x540WhateverTheRequestAsked) {
  auto environment = std::make_shared<int>(7);
  struct Case {
    std::optional<host::Position> position;
    std::optional<host::Size> size;
  } cases[] = {
      {host::Position{40, 50}, host::Size{300, 200}},
      {std::nullopt, host::Size{1920, 1080}},
      {std::nullopt, std::nullopt},
  };
  const std::regex label_form("screen-share-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> labels;
  for (const auto& c : cases) {
    auto share = open_screen_share({pelora::screen_share_marker_url, c.position, c.size, environment});
    ASSERT_TRUE(share);
    SCOPED_TRACE(share->label());
    EXPECT_TRUE(std::regex_match(share->label(), label_form));
    labels.insert(share->label());
    EXPECT_TRUE(handle.get_window(share->label()).has_value());
    const auto& a = share->attributes();
    EXPECT_EQ(share->spec().start_url, "about:blank#pelora-screen-share");
    EXPECT_EQ(a.inner_size, (host::Size{960, 540}));
    EXPECT_EQ(a.min_inner_size, (host::Size{320, 180}));
    EXPECT_EQ(a.position, c.position);
    EXPECT_EQ(a.opener_environment, environment);
    EXPECT_EQ(share->title(), "Pelora");
    EXPECT_TRUE(share->visible());
    EXPECT_FALSE(a.centered);
    EXPECT_FALSE(a.resizable);
    EXPECT_FALSE(a.decorations);
    EXPECT_FALSE(a.background_color);
    // The framework's default icon, not the application's.
    ASSERT_TRUE(a.icon);
    EXPECT_NE(a.icon->width, 512u);
    EXPECT_FALSE(a.on_new_window);
  }
  EXPECT_EQ(labels.size(), 3u);
}

TEST_F(Windows, AScreenShareWindowThatCannotBeCreatedIsDenied) {
  program.backend->fail_window_creation_if([](const std::string& label) { return label.starts_with("screen-share-"); });
  auto response = open_from_main({pelora::screen_share_marker_url});
  EXPECT_EQ(response.kind, host::NewWindowResponse::Kind::Deny);
  EXPECT_EQ(response.window, nullptr);
  EXPECT_EQ(program.backend->created_labels(), (std::vector<std::string>{"updater", "main"}));
}

TEST_F(Windows, AScreenShareWindowNavigatesOnlyToTheBlankPages) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"about:blank", true},
      {"about:blank#pelora-screen-share", true},
      {"about:blank#other", false},
      {"about:blank?x", false},
      {"about:blank#pelora-screen-share?x", false},
      {"about:srcdoc", false},
      {"ABOUT:BLANK", false},
      {"https://example.com/", false},
      {"pelora-app://localhost/auth", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  auto share = open_screen_share();
  for (const auto& c : cases) {
    auto before = share->url();
    EXPECT_EQ(share->navigate(c.url), c.allowed) << c.url;
    EXPECT_EQ(share->url(), c.allowed ? std::string(c.url) : before) << c.url;
  }
  // The main window has no such filter.
  EXPECT_TRUE(window("main")->navigate("https://example.com/"));
}

TEST_F(Windows, AScreenShareWindowsTitleFollowsItsPage) {
  auto share = open_screen_share();
  share->set_document_title("Демонстрация экрана");
  EXPECT_EQ(share->title(), "Демонстрация экрана");
  share->set_document_title("");
  EXPECT_EQ(share->title(), "");
  share->fail("set_title");
  share->set_document_title("later");
  EXPECT_EQ(share->title(), "");
  // The main window's title never follows its page.
  auto main = window("main");
  main->set_document_title("Inbox");
  EXPECT_EQ(main->title(), "Pelora");
}

TEST_F(Windows, OnlyTheWebClientsOwnMediaRequestsInTheMainWindowAreAllowed) {
  auto share = open_screen_share();
  const std::string app_page = handle.app_url("/auth");
  const std::string remote_pages[] = {
      "https://example.com/",
      "pelora-app://localhost.evil.example/",
      "pelora-app://localhost:8080/auth",
      "pelora-app://localhost@evil.example/",
      "https://evil.example/pelora-app://localhost/",
      "about:blank",
      "",
  };
  const host::PermissionKind kinds[] = {host::PermissionKind::Microphone, host::PermissionKind::Camera,
                                        host::PermissionKind::Geolocation, host::PermissionKind::Notifications,
                                        host::PermissionKind::Other};
  std::vector<std::shared_ptr<SimWindow>> windows{window("main"), window("updater"), share};
  for (const auto& w : windows) {
    for (auto kind : kinds) {
      const bool media = kind == host::PermissionKind::Microphone || kind == host::PermissionKind::Camera;
      auto local = w->request_permission(kind, app_page);
      EXPECT_EQ(local.state, media && w->label() == "main" ? host::PermissionState::Allow : host::PermissionState::Default)
          << w->label() << " kind " << static_cast<int>(kind);
      for (const auto& page : remote_pages)
        EXPECT_EQ(w->request_permission(kind, page).state, host::PermissionState::Default)
            << w->label() << " " << page << " kind " << static_cast<int>(kind);
    }
  }
}

TEST_F(Windows, AcceleratorKeysAreOffInTheMainWindowOnly) {
  auto share = open_screen_share();
  EXPECT_FALSE(window("main")->platform_webview().accelerator_keys_enabled);
  EXPECT_TRUE(window("updater")->platform_webview().accelerator_keys_enabled);
  EXPECT_TRUE(share->platform_webview().accelerator_keys_enabled);
}

TEST_F(Windows, APartlyFailedWebViewSetUpLeavesAWorkingWindow) {
  struct Case {
    std::string fault;
    bool keys_enabled;
    bool media_allowed;
  } cases[] = {
      {"settings", true, true},
      {"permission_registration", false, false},
      {"with_platform_webview", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    pelora::testing::SimProgram fresh;
    ASSERT_TRUE(fresh.start().ok());
    auto app = fresh.handle();
    fresh.backend->on_window_created([&](SimWindow& w) {
      if (c.fault == "settings") w.platform_webview().fail_settings = true;
      else if (c.fault == "permission_registration") w.platform_webview().fail_permission_registration = true;
      else w.fail(c.fault);
    });
    ASSERT_TRUE(pelora::create_main_window(app).ok());
    auto main = fresh.backend->window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->platform_webview().accelerator_keys_enabled, c.keys_enabled);
    auto request = main->request_permission(host::PermissionKind::Camera, app.app_url("/auth"));
    EXPECT_EQ(request.state == host::PermissionState::Allow, c.media_allowed);
    main->finish_load();
    EXPECT_TRUE(main->visible());
  }
}

}  // namespace
