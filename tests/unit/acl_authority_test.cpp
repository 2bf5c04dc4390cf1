// How the permission authority decides a call: with the program's own tables, and with small
// tables that exercise what those tables leave unused (remote grants, webview patterns, denials,
// command scopes, checked app commands).
#include <gtest/gtest.h>

#include "host/acl.hpp"
#include "pelora/config/permissions.hpp"

namespace {

using Route = host::AccessDecision::Route;

const host::AclAuthority& program_authority() {
  static const host::AclAuthority authority(pelora::config::build_permission_catalog(),
                                            pelora::config::build_resolved_permissions());
  return authority;
}

const std::string local_page = "pelora-app://localhost/app";
const std::string remote_page = "https://evil.example/app";

host::CallRequest call(std::string_view command, std::string_view window, bool local = true) {
  return host::CallRequest{command, window, window, host::CallOrigin{local, local ? local_page : remote_page}};
}

std::string refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

TEST(AclAuthority, ProgramTablesDecideEachCall) {
  struct Case {
    std::string command;
    std::string window;
    bool local;
    Route route;
    std::string plugin;  // Plugin route
    std::string name;    // the command the route serves
  } cases[] = {
      {"plugin:window|show", "main", true, Route::Plugin, "window", "show"},
      {"plugin:window|hide", "main", true, Route::Plugin, "window", "hide"},
      {"plugin:window|close", "main", true, Route::Plugin, "window", "close"},
      {"plugin:window|set_focus", "main", true, Route::Plugin, "window", "set_focus"},
      {"plugin:window|minimize", "main", true, Route::Refused, "", ""},
      {"plugin:window|set_title", "main", true, Route::Refused, "", ""},
      {"plugin:process|restart", "main", true, Route::Plugin, "process", "restart"},
      {"plugin:process|exit", "main", true, Route::Refused, "", ""},
      {"plugin:app|version", "main", true, Route::Plugin, "app", "version"},
      {"plugin:clipboard-manager|read_text", "main", true, Route::Plugin, "clipboard-manager", "read_text"},
      {"plugin:updater|download_and_install", "main", true, Route::Plugin, "updater", "download_and_install"},
      // Other windows get no plugin command at all.
      {"plugin:app|version", "updater", true, Route::Refused, "", ""},
      {"plugin:window|show", "screen-share-6f1c7a52-9d0e-4c1b-8a55-2b1e4d5f9a10", true, Route::Refused, "", ""},
      {"plugin:app|version", "Main", true, Route::Refused, "", ""},
      {"plugin:app|version", "main2", true, Route::Refused, "", ""},
      {"plugin:app|version", "", true, Route::Refused, "", ""},
      // A plugin nobody registered: the tables answer first.
      {"plugin:nobody|anything", "main", true, Route::Refused, "", ""},
      // The program's own commands: every window's local page, no remote page.
      {"quit_app", "main", true, Route::Own, "", "quit_app"},
      {"continue_without_startup_update", "updater", true, Route::Own, "", "continue_without_startup_update"},
      {"no_such_command", "screen-share-x", true, Route::Own, "", "no_such_command"},
      {"quit_app", "main", false, Route::Refused, "", ""},
      {"plugin:app|version", "main", false, Route::Refused, "", ""},
      // Channel messages are pushed into the page; no command fetches them, and none passes
      // without a grant.
      {"plugin:__PELORA_CHANNEL__|fetch", "main", true, Route::Refused, "", ""},
      {"plugin:__PELORA_CHANNEL__|fetch", "screen-share-x", false, Route::Refused, "", ""},
  };
  for (const auto& c : cases) {
    auto decision = program_authority().decide(call(c.command, c.window, c.local));
    SCOPED_TRACE(c.command + " from " + c.window + (c.local ? " (local)" : " (remote)"));
    EXPECT_EQ(decision.route, c.route);
    if (c.route == Route::Refused) {
      EXPECT_EQ(decision.refusal, refusal(c.command));
      continue;
    }
    EXPECT_EQ(decision.plugin, c.plugin);
    EXPECT_EQ(decision.command, c.name);
  }
}

TEST(AclAuthority, EventCommandsKeepBothGrantsAndNothingElseChanges) {
  auto& authority = program_authority();
  EXPECT_EQ(authority.kept_grants(call("plugin:event|listen", "main")).size(), 2u);
  EXPECT_EQ(authority.kept_grants(call("plugin:window|show", "main")).size(), 1u);
  EXPECT_TRUE(authority.kept_grants(call("plugin:event|listen", "updater")).empty());
  auto decision = authority.decide(call("plugin:event|listen", "main"));
  EXPECT_EQ(decision.route, Route::Plugin);
  EXPECT_TRUE(decision.scope_allow.empty());
}

TEST(AclAuthority, OnlyOpenerCallsCarryTheUrlScope) {
  auto open = program_authority().decide(call("plugin:opener|open_url", "main"));
  ASSERT_EQ(open.route, Route::Plugin);
  EXPECT_EQ(open.scope_allow, (std::vector<host::Json>{{{"url", "mailto:*"}},
                                                      {{"url", "tel:*"}},
                                                      {{"url", "http://*"}},
                                                      {{"url", "https://*"}}}));
  EXPECT_TRUE(open.scope_deny.empty());
  auto show = program_authority().decide(call("plugin:window|show", "main"));
  EXPECT_TRUE(show.scope_allow.empty());
}

TEST(AclAuthority, CommandsOfAnyShapeAreDecidedWithoutHarm) {
  std::string huge = "plugin:window|" + std::string(1 << 20, 'x');
  std::string nul("plugin:window|show\0extra", 24);
  std::string cases[] = {
      "",
      "plugin:",
      "plugin:|",
      "plugin:window",
      "plugin:window|",
      "plugin:window|show|extra",
      "plugin:window||show",
      "plugin:|show",
      "plugin:window|sh ow",
      "PLUGIN:window|show",
      " plugin:window|show",
      "plugin:window|show ",
      "plugin:окно|показать",
      "plugin:window|\xff\xfe",
      "\xc3",
      nul,
      huge,
      "|||",
      "plugin:plugin:window|show",
  };
  for (const auto& command : cases) {
    for (bool local : {true, false}) {
      auto decision = program_authority().decide(call(command, "main", local));
      SCOPED_TRACE(command.substr(0, 40));
      if (command.starts_with("plugin:") || !local) {
        EXPECT_EQ(decision.route, Route::Refused);
        EXPECT_EQ(decision.refusal, refusal(command));
      } else {
        EXPECT_EQ(decision.route, Route::Own);
        EXPECT_EQ(decision.command, command);
      }
    }
  }
}

TEST(AclAuthority, PluginCommandTextsSplitAtTheirBars) {
  struct Case {
    std::string text;
    bool plugin;
    std::string plugin_name, command_name;
  } cases[] = {
      {"plugin:window|show", true, "window", "show"},
      {"plugin:window|show|extra", true, "window", "show"},
      {"plugin:window", true, "window", ""},
      {"plugin:|", true, "", ""},
      {"plugin:", true, "", ""},
      {"plugin:a||b", true, "a", ""},
      {"quit_app", false, "", ""},
      {"plugin", false, "", ""},
  };
  for (const auto& c : cases) {
    auto parsed = host::parse_command(c.text);
    EXPECT_EQ(parsed.plugin, c.plugin) << c.text;
    EXPECT_EQ(parsed.plugin_name, c.plugin_name) << c.text;
    EXPECT_EQ(parsed.command_name, c.command_name) << c.text;
  }
}

// Tables the program does not use, to show the parts of the decision its tables leave idle.
struct CustomTables : ::testing::Test {
  static host::CommandGrant local_grant(std::vector<std::string> windows, std::vector<std::string> webviews = {},
                                        std::optional<std::uint64_t> scope = std::nullopt) {
    return host::CommandGrant{{host::ExecutionContext::Kind::Local, ""}, std::move(windows), std::move(webviews), scope};
  }
  static host::CommandGrant remote_grant(std::string pattern, std::vector<std::string> windows) {
    return host::CommandGrant{{host::ExecutionContext::Kind::Remote, std::move(pattern)}, std::move(windows), {}, {}};
  }
  static host::CallRequest request(std::string_view command, std::string_view window, std::string_view webview,
                                   bool local, std::string url = "pelora-app://localhost/") {
    return host::CallRequest{command, window, webview, host::CallOrigin{local, std::move(url)}};
  }
};

TEST_F(CustomTables, RemoteGrantsFitOnlyRemotePagesTheirPatternMatches) {
  host::ResolvedPermissions tables;
  tables.allowed_commands["plugin:x|y"] = {remote_grant("https://*.example.com/*", {"*"})};
  host::AclAuthority authority({}, tables);
  EXPECT_EQ(authority.decide(request("plugin:x|y", "w", "w", false, "https://app.example.com/a")).route, Route::Plugin);
  EXPECT_EQ(authority.decide(request("plugin:x|y", "w", "w", false, "https://example.org/a")).route, Route::Refused);
  // A remote grant never fits a local page.
  EXPECT_EQ(authority.decide(request("plugin:x|y", "w", "w", true, "https://app.example.com/a")).route,
            Route::Refused);
  // Own commands of remote pages are checked against the tables.
  tables.allowed_commands["ping"] = {remote_grant("https://trusted.example/*", {"main"})};
  host::AclAuthority with_own({}, tables);
  EXPECT_EQ(with_own.decide(request("ping", "main", "main", false, "https://trusted.example/p")).route, Route::Own);
  EXPECT_EQ(with_own.decide(request("ping", "main", "main", false, "https://other.example/p")).refusal,
            "Command ping not allowed by ACL");
}

TEST_F(CustomTables, AWebviewPatternOrAWindowPatternIsEnough) {
  host::ResolvedPermissions tables;
  tables.allowed_commands["plugin:x|y"] = {local_grant({"main"}, {"panel-?"})};
  host::AclAuthority authority({}, tables);
  EXPECT_EQ(authority.decide(request("plugin:x|y", "main", "other", true)).route, Route::Plugin);
  EXPECT_EQ(authority.decide(request("plugin:x|y", "other", "panel-1", true)).route, Route::Plugin);
  EXPECT_EQ(authority.decide(request("plugin:x|y", "other", "panel-12", true)).route, Route::Refused);
}

TEST_F(CustomTables, AFittingDenialOutweighsGrants) {
  host::ResolvedPermissions tables;
  tables.allowed_commands["plugin:x|y"] = {local_grant({"*"})};
  tables.denied_commands["plugin:x|y"] = {local_grant({"updater"})};
  host::AclAuthority authority({}, tables);
  EXPECT_EQ(authority.decide(request("plugin:x|y", "main", "main", true)).route, Route::Plugin);
  EXPECT_EQ(authority.decide(request("plugin:x|y", "updater", "updater", true)).refusal,
            "Command plugin:x|y not allowed by ACL");
}

TEST_F(CustomTables, CommandScopesOfKeptGrantsComeBeforeTheGlobalScope) {
  host::ResolvedPermissions tables;
  tables.allowed_commands["plugin:opener|open_url"] = {local_grant({"main"}, {}, 7), local_grant({"other"}, {}, 8),
                                                       local_grant({"main"}, {}, 99)};
  tables.command_scopes[7] = {{host::Json{{"url", "a"}}}, {host::Json{{"url", "d"}}}};
  tables.command_scopes[8] = {{host::Json{{"url", "not-kept"}}}, {}};
  tables.global_scopes["opener"] = {{host::Json{{"url", "g"}}}, {}};
  host::AclAuthority authority({}, tables);
  auto decision = authority.decide(request("plugin:opener|open_url", "main", "main", true));
  ASSERT_EQ(decision.route, Route::Plugin);
  EXPECT_EQ(decision.scope_allow, (std::vector<host::Json>{{{"url", "a"}}, {{"url", "g"}}}));
  EXPECT_EQ(decision.scope_deny, (std::vector<host::Json>{{{"url", "d"}}}));
}

TEST_F(CustomTables, CheckedAppCommandsNeedGrantsFromLocalPagesToo) {
  host::ResolvedPermissions tables;
  tables.check_app_commands = true;
  tables.allowed_commands["ping"] = {local_grant({"main"})};
  host::AclAuthority authority({}, tables);
  EXPECT_EQ(authority.decide(request("ping", "main", "main", true)).route, Route::Own);
  EXPECT_EQ(authority.decide(request("ping", "updater", "updater", true)).refusal, "Command ping not allowed by ACL");
  EXPECT_EQ(authority.decide(request("pong", "main", "main", true)).refusal, "Command pong not allowed by ACL");
}

}  // namespace
