// Deep links: which links open which route, from the plugin's event, the launch and second
// launches, and how the route reaches the main window's page.
#include <gtest/gtest.h>

#include <thread>

#include "host/plugins/plugins.hpp"
#include "lib/deep_links.hpp"
#include "lib/windows.hpp"
#include "pelora/build_settings.hpp"
#include "support/log_capture.hpp"
#include "support/sim_program.hpp"

namespace {

using pelora::deep_link_navigation_script;

const std::string host_name = pelora::build::product_site_host;
std::string site(const std::string& rest) { return "https://" + host_name + rest; }
std::string www_site(const std::string& rest) { return "https://www." + host_name + rest; }

// The start-up update flow logs beside the test on a thread of its own.
std::vector<std::string> second_launch_lines(const pelora::testing::LogCapture& log) {
  std::vector<std::string> lines;
  for (const auto& line : log.lines())
    if (line.find("a second launch") != std::string::npos) lines.push_back(line);
  return lines;
}

struct DeepLinks : ::testing::Test {
  pelora::testing::SimProgram program;
  host::AppHandle app;
  std::shared_ptr<host::sim::SimWindow> main;

  void SetUp() override {
    ASSERT_TRUE(program.start().ok()) << program.errors;
    app = program.handle();
    ASSERT_TRUE(pelora::create_main_window(app).ok());
    main = program.backend->window("main");
    (void)main->hide();
  }

  // The navigation scripts the main window was given since the last call.
  std::vector<std::string> navigations() {
    std::vector<std::string> out;
    auto scripts = main->scripts();
    for (std::size_t i = seen_; i < scripts.size(); ++i)
      if (scripts[i].starts_with("window.history.pushState")) out.push_back(scripts[i]);
    seen_ = scripts.size();
    return out;
  }
  std::optional<std::string> route_of(const std::string& link) {
    pelora::open_deep_link(app, link);
    auto pushed = navigations();
    if (pushed.empty()) return std::nullopt;
    EXPECT_EQ(pushed.size(), 1u);
    return pushed[0];
  }

  std::size_t seen_ = 0;
};

std::string pushing(const std::string& route) { return deep_link_navigation_script(route); }

TEST_F(DeepLinks, EachLinkOpensItsRoute) {
  struct Case {
    std::string link;
    std::optional<std::string> route;  // none: ignored
  };
  const Case cases[] = {
      {"pelora://invite/AbC123", "/invite/AbC123"},
      {"pelora:///invite/AbC123", "/invite/AbC123"},
      {"pelora://app", "/app"},
      {"pelora://auth?next=1", "/auth?next=1"},
      {"pelora://auth#top", "/auth#top"},
      {"pelora://application", "/app"},
      {"pelora://settings/profile", "/app"},
      {"pelora://", "/app"},
      {site("/invite/AbC123"), "/invite/AbC123"},
      {www_site("/auth/"), "/auth/"},
      {site("/invite"), "/app"},
      {site("/"), "/app"},
      {"https://" + host_name + ":8443/invite/x", "/app"},
      {"http://" + host_name + "/invite/x", std::nullopt},
      {"PELORA://invite/X", std::nullopt},
      {"https://other.example/invite/x", std::nullopt},
      {site(""), "/app"},
      {site("evil.example/invite/x"), "/app"},
      // Routes that pass the prefix check but that the page's history resolves elsewhere.
      {"pelora://invite/../settings", "/app"},
      {"pelora://invite/%2e%2e/admin", "/app"},
      {"pelora://invite/%2E./admin", "/app"},
      {"pelora://invite/..%2f..%2fx", "/app"},
      {"pelora://invite/..\\..\\x", "/app"},
      {"pelora://invite/..%5cx", "/app"},
      {"pelora://app/../../x", "/app"},
      {"pelora://auth/./../x", "/app"},
      {"pelora:////host/x", "/app"},
      {"pelora://invite/..//evil.example/x", "/app"},
      {site("//evil.example/x"), "/app"},
      // Dot segments that stay inside the route keep the route as it came.
      {"pelora://invite/a/../b", "/invite/a/../b"},
      {"pelora://auth/./x", "/auth/./x"},
      {"pelora://app?next=/../x", "/app?next=/../x"},
      {"pelora://invite/x#/../../y", "/invite/x#/../../y"},
      // Quotation marks and reverse solidi reach the page intact.
      {"pelora://invite/a\"b\\c", "/invite/a\"b\\c"},
      {"pelora://invite/');alert(1);('", "/invite/');alert(1);('"},
  };
  for (const auto& c : cases) {
    auto pushed = route_of(c.link);
    if (!c.route) {
      EXPECT_FALSE(pushed) << c.link;
    } else {
      ASSERT_TRUE(pushed) << c.link;
      EXPECT_EQ(*pushed, pushing(*c.route)) << c.link;
    }
  }
  EXPECT_EQ(pushing("/invite/a\"b\\c"),
            "window.history.pushState(null, '', \"/invite/a\\\"b\\\\c\"); "
            "window.dispatchEvent(new PopStateEvent('popstate'));");
}

TEST(DeepLinkRoutes, PrefixesAndRoutes) {
  struct Case {
    std::string path, name;
    bool is;
  };
  const Case prefixes[] = {
      {"/app", "/app", true},       {"/app/", "/app", true},    {"/app?x", "/app", true},
      {"/app#x", "/app", true},     {"/application", "/app", false}, {"/ap", "/app", false},
      {"", "/app", false},          {"/auth", "/auth", true},   {"/App", "/app", false},
  };
  for (const auto& c : prefixes) EXPECT_EQ(pelora::route_has_prefix(c.path, c.name), c.is) << c.path;
  EXPECT_EQ(pelora::deep_link_route("/invite/"), "/invite/");
  EXPECT_EQ(pelora::deep_link_route("/invite"), "/app");
  EXPECT_EQ(pelora::deep_link_route("/invite/."), "/invite/.");
  EXPECT_EQ(pelora::deep_link_route("/invite/.."), "/app");
  EXPECT_EQ(pelora::deep_link_route(""), "/app");
}

TEST_F(DeepLinks, ARouteThatIsNoUtf8TravelsAsTheApplicationRoute) {
  EXPECT_EQ(route_of("pelora://invite/\xff\xfe"), pushing("/app"));
  EXPECT_EQ(route_of(std::string("pelora://invite/a\0b", 19)), pushing(std::string("/invite/a\0b", 11)));
}

TEST_F(DeepLinks, ALinkShowsTheMainWindowAfterNavigating) {
  (void)main->minimize();
  auto before = main->operations().size();
  pelora::open_deep_link(app, "pelora://invite/X");
  std::vector<std::string> ops(main->operations().begin() + static_cast<std::ptrdiff_t>(before), main->operations().end());
  EXPECT_EQ(ops, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_TRUE(main->visible());
}

TEST_F(DeepLinks, ALinkFromAnotherThreadNavigatesOnTheMainThread) {
  std::thread([&] { pelora::open_deep_link(app, "pelora://auth"); }).join();
  EXPECT_TRUE(navigations().empty());
  program.backend->pump();
  EXPECT_EQ(navigations(), std::vector<std::string>{pushing("/auth")});
}

TEST_F(DeepLinks, TheEventOpensEveryLinkOfAValidPayloadAndIgnoresAnyOther) {
  auto emit = [&](const std::string& payload_text) {
    pelora::on_deep_link_urls(app, payload_text);
    return navigations();
  };
  EXPECT_EQ(emit(R"(["pelora://invite/A","PELORA://auth"])"), (std::vector<std::string>{pushing("/invite/A"), pushing("/auth")}));
  EXPECT_EQ(emit("[\"HTTPS://" + host_name + "\"]"), std::vector<std::string>{pushing("/app")});
  // Each link is read as a browser reads it, and its route taken from what the browser writes.
  struct Read {
    std::string payload;
    std::vector<std::string> routes;
  };
  const Read reads[] = {
      {R"(["pelora://invite/a b"])", {"/invite/a%20b"}},
      {R"([" \tpelora://invite/x\n ","pelora://auth?next=a b#c d"])", {"/invite/x", "/auth?next=a%20b#c%20d"}},
      {R"(["pelora://inv\tite/X"])", {"/invite/X"}},
      {R"(["pelora://invite/A\u0000x"])", {"/invite/A%00x"}},
      {R"(["pelora://invite/\u00e9"])", {"/invite/%C3%A9"}},
      {"[\"https://" + host_name + "/invite/a b\"]", {"/invite/a%20b"}},
      // Dot segments are resolved by the reading; what is left still passes the route's checks.
      {R"(["pelora://invite/../settings"])", {"/invite/settings"}},
      {R"(["pelora:///invite/.\t./admin"])", {"/app"}},
      {R"(["pelora:///invite/..%2fadmin"])", {"/app"}},
      {"[\"https://" + host_name + "@evil.example/invite/x\"]", {"/app"}},
  };
  for (const auto& read : reads) {
    std::vector<std::string> pushed;
    for (const auto& route : read.routes) pushed.push_back(pushing(route));
    EXPECT_EQ(emit(read.payload), pushed) << read.payload;
  }
  const std::string ignored[] = {
      R"("pelora://invite/A")",
      R"({"url":"pelora://invite/A"})",
      R"(["pelora://invite/A","not a url"])",
      R"(["pelora://invite/A",7])",
      R"(["pelora://invite/A","pelora://inv ite/x"])",
      R"(["pelora://invite/A","pelora://h:99999/x"])",
      "[\"pelora://invite/" + std::string(1 << 20, 'a') + "\"",
      "not json",
      "",
  };
  for (const auto& payload : ignored) EXPECT_TRUE(emit(payload).empty()) << payload.substr(0, 60);
  // A megabyte-long link is still a link.
  EXPECT_EQ(emit("[\"pelora://invite/" + std::string(1 << 20, 'a') + "\"]").size(), 1u);
}

TEST_F(DeepLinks, TheFrameworkEventReachesTheListener) {
  ASSERT_TRUE(app.emit(pelora::deep_link_event, host::Json::array({"pelora://invite/Z"})).ok());
  EXPECT_EQ(navigations(), std::vector<std::string>{pushing("/invite/Z")});
}

TEST_F(DeepLinks, SecondLaunchesOpenTheirFirstLink) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> route;
    std::string logged;  // the line the running instance writes about the launch
  };
  const std::string opens = "info: a second launch opens ";
  const std::string without = "info: a second launch without a link";
  const Case cases[] = {
      {{"/usr/bin/pelora", "pelora://invite/X"}, "/invite/X", opens + "pelora://invite/X"},
      {{"/usr/bin/pelora"}, std::nullopt, without},
      {{}, std::nullopt, without},
      {{"/usr/bin/pelora", "pelora://invite/A", "pelora://invite/B"}, "/invite/A", opens + "pelora://invite/A"},
      {{"/usr/bin/pelora", "--flag", site("/auth?next=1")}, "/auth?next=1", opens + site("/auth?next=1")},
      {{"/usr/bin/pelora", site("/")}, "/app", opens + site("/")},
      {{"/usr/bin/pelora", site("")}, std::nullopt, without},
      {{"/usr/bin/pelora", www_site("/invite/W")}, "/invite/W", opens + www_site("/invite/W")},
      {{"/usr/bin/pelora", "PELORA://invite/X"}, std::nullopt, without},
      {{"pelora://invite/program-path"}, "/invite/program-path", opens + "pelora://invite/program-path"},
      {{"/usr/bin/pelora", "pelora://invite/..%2fadmin"}, "/app", opens + "pelora://invite/..%2fadmin"},
      // Bytes that are not text, and a line break, do not reach the log as they are.
      {{"/usr/bin/pelora", "\xff\xfe", "pelora://invite/\xc3(\n"}, "/app", opens + "pelora://invite/\\xc3(\\x0a"},
      {{"/usr/bin/pelora", "pelora://invite/\xc3\xa9t\xc3\xa9"}, "/invite/\xc3\xa9t\xc3\xa9",
       opens + "pelora://invite/\xc3\xa9t\xc3\xa9"},
      {{"/usr/bin/pelora", "pelora://invite/" + std::string(1000, 'a')}, "/invite/" + std::string(1000, 'a'),
       opens + "pelora://invite/" + std::string(496, 'a') + "… (1016 bytes)"},
  };
  for (const auto& c : cases) {
    (void)main->hide();
    pelora::testing::LogCapture log(host::log::Level::Info);
    pelora::on_second_instance(app, c.argv, "/ignored");
    EXPECT_TRUE(main->visible());
    auto pushed = navigations();
    if (!c.route) {
      EXPECT_TRUE(pushed.empty()) << (c.argv.size() > 1 ? c.argv[1] : "");
    } else {
      EXPECT_EQ(pushed, std::vector<std::string>{pushing(*c.route)}) << (c.argv.size() > 1 ? c.argv[1] : "");
    }
    EXPECT_EQ(second_launch_lines(log), std::vector<std::string>{c.logged});
  }
}

TEST(DeepLinksWithoutMainWindow, LinksAreDropped) {
  pelora::testing::SimProgram program;
  ASSERT_TRUE(program.start().ok()) << program.errors;
  auto app = program.handle();
  pelora::open_deep_link(app, "pelora://invite/X");
  pelora::testing::LogCapture log(host::log::Level::Info);
  pelora::on_second_instance(app, {"/usr/bin/pelora", "pelora://invite/X"}, "/");
  EXPECT_EQ(second_launch_lines(log), std::vector<std::string>{
                                         "info: a second launch with pelora://invite/X: dropped, there is no main window yet"});
  program.backend->pump();
  for (const auto& window : program.backend->all_windows())
    for (const auto& script : window->scripts()) EXPECT_FALSE(script.starts_with("window.history")) << window->label();
  EXPECT_EQ(program.backend->window("main"), nullptr);
}

// The deep-link plugin: the launch link, get_current and the scheme's registration.
TEST(DeepLinkPlugin, TakesTheOneLinkArgumentOfTheLaunch) {
  struct Case {
    std::vector<std::string> args;
    host::Json current;
  };
  const Case cases[] = {
      {{"/usr/bin/pelora", "pelora://invite/X"}, host::Json::array({"pelora://invite/X"})},
      {{"/usr/bin/pelora", "PELORA://auth"}, host::Json::array({"pelora://auth"})},
      {{"/usr/bin/pelora", "https://" + host_name + "/invite/X"}, nullptr},
      {{"/usr/bin/pelora", "pelora://invite/X", "more"}, nullptr},
      {{"/usr/bin/pelora", "pelora://in valid"}, nullptr},
      {{"/usr/bin/pelora", " pelora://invite/a b\n"}, host::Json::array({"pelora://invite/a%20b"})},
      {{"/usr/bin/pelora"}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    // The launch reaches the plugin through the services the application was built on.
    auto options = pelora::testing::without_update_service();
    pelora::testing::SimulatedEnvironment simulated;
    simulated.system.launch.args = c.args;
    options.environment = simulated.environment();
    auto assembled = pelora::assemble(std::move(options));
    ASSERT_TRUE(assembled.app);
    ASSERT_TRUE(assembled.app->start().ok());
    auto app = assembled.app->handle();
    ASSERT_TRUE(pelora::create_main_window(app).ok());
    auto answer = simulated.backend->window("main")->invoke("plugin:deep-link|get_current");
    ASSERT_TRUE(answer->ok()) << answer->value();
    EXPECT_EQ(answer->value(), c.current) << (c.args.size() > 1 ? c.args[1] : "");
    auto registered = simulated.system.url_schemes->registered();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].scheme, "pelora");
    EXPECT_EQ(registered[0].app_name, "Pelora");
    EXPECT_EQ(registered[0].entry_name, pelora::build::identifier);
  }
}

}  // namespace
