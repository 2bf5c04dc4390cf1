// The tables resolved from the capability `default`: which commands the main window's local page
// may call, with which grants, and the opener's URL scope.
#include <gtest/gtest.h>

#include "pelora/config/permissions.hpp"
#include "support/permission_expansion.hpp"

namespace {

const host::ResolvedPermissions& resolved() {
  static const host::ResolvedPermissions built = pelora::config::build_resolved_permissions();
  return built;
}

// The granted commands, by plugin.
const std::vector<std::pair<std::string, std::vector<std::string>>>& granted() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "framework_version", "version"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"clipboard-manager", {"read_text", "write_image", "write_text"}},
      {"deep-link", {"get_current"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows",
        "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_focus", "show", "theme", "title"}},
  };
  return table;
}

TEST(CommandGrants, TheAllowedTableHoldsExactlyTheGrantedKeys) {
  std::vector<std::string> expected;
  std::map<std::string, std::size_t> expected_per_plugin;
  for (const auto& [plugin, commands] : granted()) {
    for (const auto& command : commands) expected.push_back("plugin:" + plugin + "|" + command);
    expected_per_plugin[plugin] = commands.size();
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> keys;
  std::map<std::string, std::size_t> per_plugin;
  for (const auto& [key, grants] : resolved().allowed_commands) {
    keys.push_back(key);
    auto parsed = host::parse_command(key);
    ++per_plugin[std::string(parsed.plugin_name)];
  }
  EXPECT_EQ(keys.size(), 126u);
  EXPECT_EQ(keys, expected);  // byte order, which the map keeps
  EXPECT_EQ(per_plugin, expected_per_plugin);
}

TEST(CommandGrants, EveryGrantIsLocalToTheMainWindowAndOnlyEventCommandsHaveTwo) {
  const host::CommandGrant main_only{{host::ExecutionContext::Kind::Local, ""}, {"main"}, {}, std::nullopt};
  std::size_t grants = 0;
  for (const auto& [key, list] : resolved().allowed_commands) {
    bool event = key.starts_with("plugin:event|");
    EXPECT_EQ(list.size(), event ? 2u : 1u) << key;
    for (const auto& grant : list) EXPECT_EQ(grant, main_only) << key;
    grants += list.size();
  }
  EXPECT_EQ(grants, 130u);
  EXPECT_TRUE(resolved().denied_commands.empty());
  EXPECT_TRUE(resolved().command_scopes.empty());
  EXPECT_FALSE(resolved().check_app_commands);
}

TEST(CommandGrants, NotableCommandsAreNotGranted) {
  for (const char* key : {"plugin:process|exit", "plugin:opener|open_path", "plugin:clipboard-manager|clear",
                          "plugin:clipboard-manager|read_image", "plugin:clipboard-manager|write_html",
                          "plugin:deep-link|register", "plugin:deep-link|is_registered", "plugin:deep-link|unregister",
                          "plugin:window|minimize", "plugin:window|maximize", "plugin:window|center",
                          "plugin:window|set_title", "plugin:window|create", "plugin:app|app_hide"})
    EXPECT_EQ(resolved().allowed_commands.count(key), 0u) << key;
}

TEST(CommandGrants, TheOpenerHasTheOnlyGlobalScope) {
  ASSERT_EQ(resolved().global_scopes.size(), 1u);
  const auto& opener = resolved().global_scopes.at("opener");
  EXPECT_EQ(opener.allow, (std::vector<host::Json>{{{"url", "mailto:*"}},
                                                  {{"url", "tel:*"}},
                                                  {{"url", "http://*"}},
                                                  {{"url", "https://*"}}}));
  EXPECT_TRUE(opener.deny.empty());
}

// The build expanded the capability; expanding its permission list here against the compiled
// catalogue must give the same tables.
TEST(CommandGrants, TheTablesAreTheCapabilityExpandedAgainstTheCatalogue) {
  const std::vector<std::string> capability = {
      "core:default",          "core:window:allow-show",   "core:window:allow-hide",
      "core:window:allow-close", "core:window:allow-set-focus", "core:event:allow-listen",
      "core:event:allow-unlisten", "core:event:allow-emit", "core:event:allow-emit-to",
      "autostart:default",     "clipboard-manager:allow-read-text", "clipboard-manager:allow-write-text",
      "clipboard-manager:allow-write-image", "deep-link:default", "notification:default",
      "opener:default",        "process:allow-restart",    "updater:default",
  };
  auto catalog = pelora::config::build_permission_catalog();
  std::map<std::string, std::size_t> grants;
  std::vector<host::Json> scope;
  for (const auto& reference : capability) {
    for (const auto& reached : pelora::testing::expand(catalog, reference)) {
      auto plugin = pelora::testing::plugin_name_of(reached.plugin_key);
      EXPECT_TRUE(reached.definition->commands.deny.empty()) << reference;
      for (const auto& command : reached.definition->commands.allow) ++grants["plugin:" + plugin + "|" + command];
      if (reached.definition->scope.allow) {
        EXPECT_EQ(plugin, "opener");
        scope.insert(scope.end(), reached.definition->scope.allow->begin(), reached.definition->scope.allow->end());
      }
    }
  }
  std::map<std::string, std::size_t> compiled;
  for (const auto& [key, list] : resolved().allowed_commands) compiled[key] = list.size();
  EXPECT_EQ(grants, compiled);
  EXPECT_EQ(scope, resolved().global_scopes.at("opener").allow);
}

}  // namespace
