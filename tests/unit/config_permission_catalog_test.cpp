// The compiled permission catalogue: its manifests, their definitions and default sets.
#include <gtest/gtest.h>

#include <algorithm>

#include "pelora/config/permissions.hpp"
#include "support/permission_expansion.hpp"

namespace {

using pelora::testing::expand;

const host::PermissionCatalog& catalog() {
  static const host::PermissionCatalog built = pelora::config::build_permission_catalog();
  return built;
}

std::string hyphenated(std::string text) {
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

// Command names the manifest's definitions allow or deny.
std::vector<std::string> commands_of(const host::PermissionManifest& manifest) {
  std::vector<std::string> commands;
  for (const auto& [identifier, definition] : manifest.definitions)
    for (const auto& command : definition.commands.allow) commands.push_back(command);
  return commands;
}

TEST(PermissionCatalog, ManifestsInByteOrderWithTheirCounts) {
  struct Row {
    std::string key;
    std::size_t commands, definitions, default_members;
  } expected[] = {
      {"autostart", 3, 6, 3},       {"clipboard-manager", 6, 12, 0}, {"core", 0, 0, 9},
      {"core:app", 15, 30, 8},      {"core:event", 4, 8, 4},         {"core:image", 5, 10, 5},
      {"core:menu", 22, 44, 22},    {"core:path", 8, 16, 8},         {"core:resources", 1, 2, 1},
      {"core:tray", 12, 24, 12},    {"core:webview", 18, 36, 4},     {"core:window", 78, 156, 28},
      {"deep-link", 4, 8, 1},       {"notification", 16, 32, 16},    {"opener", 3, 7, 3},
      {"process", 2, 4, 2},         {"updater", 4, 8, 4},
  };
  ASSERT_EQ(catalog().size(), std::size(expected));
  std::size_t definitions = 0, members = 0, commands = 0;
  auto manifest = catalog().begin();
  for (const auto& row : expected) {
    ASSERT_EQ(manifest->first, row.key);
    EXPECT_EQ(commands_of(manifest->second).size(), row.commands) << row.key;
    EXPECT_EQ(manifest->second.definitions.size(), row.definitions) << row.key;
    ASSERT_TRUE(manifest->second.default_set) << row.key;
    EXPECT_EQ(manifest->second.default_set->identifier, "default");
    EXPECT_EQ(manifest->second.default_set->description, "");
    EXPECT_EQ(manifest->second.default_set->permissions.size(), row.default_members) << row.key;
    EXPECT_TRUE(manifest->second.sets.empty()) << row.key;
    EXPECT_FALSE(manifest->second.global_scope_schema) << row.key;
    definitions += manifest->second.definitions.size();
    members += manifest->second.default_set->permissions.size();
    commands += commands_of(manifest->second).size();
    ++manifest;
  }
  EXPECT_EQ(commands, 201u);
  EXPECT_EQ(definitions, 403u);
  EXPECT_EQ(members, 130u);
}

TEST(PermissionCatalog, EveryDefinitionButTheDefaultUrlsFollowsTheRule) {
  for (const auto& [key, manifest] : catalog()) {
    auto commands = commands_of(manifest);
    std::vector<std::string> identifiers;
    for (const auto& command : commands) identifiers.push_back("allow-" + hyphenated(command));
    for (const auto& command : commands) identifiers.push_back("deny-" + hyphenated(command));
    if (key == "opener") identifiers.push_back("allow-default-urls");
    std::sort(identifiers.begin(), identifiers.end());
    std::vector<std::string> actual;
    for (const auto& [identifier, definition] : manifest.definitions) {
      actual.push_back(identifier);
      EXPECT_EQ(identifier, definition.identifier);
      EXPECT_EQ(identifier.find(':'), std::string::npos);
      EXPECT_FALSE(definition.version || definition.description || definition.platforms) << identifier;
      if (identifier == "allow-default-urls") continue;
      EXPECT_FALSE(definition.scope.allow || definition.scope.deny) << key << " " << identifier;
      bool allow = identifier.starts_with("allow-");
      const auto& named = allow ? definition.commands.allow : definition.commands.deny;
      const auto& other = allow ? definition.commands.deny : definition.commands.allow;
      ASSERT_EQ(named.size(), 1u) << key << " " << identifier;
      EXPECT_TRUE(other.empty()) << key << " " << identifier;
      EXPECT_EQ(identifier, (allow ? "allow-" : "deny-") + hyphenated(named[0]));
    }
    EXPECT_EQ(actual, identifiers) << key;
  }
  const auto& autostart = catalog().at("autostart").definitions;
  std::vector<std::string> order;
  for (const auto& [identifier, definition] : autostart) order.push_back(identifier);
  EXPECT_EQ(order, (std::vector<std::string>{"allow-disable", "allow-enable", "allow-is-enabled", "deny-disable",
                                             "deny-enable", "deny-is-enabled"}));
}

TEST(PermissionCatalog, TheOpenerDefaultUrlsAreItsOnlyScope) {
  const auto& definition = catalog().at("opener").definitions.at("allow-default-urls");
  EXPECT_TRUE(definition.commands.allow.empty());
  EXPECT_TRUE(definition.commands.deny.empty());
  ASSERT_TRUE(definition.scope.allow);
  EXPECT_EQ(*definition.scope.allow, (std::vector<host::Json>{{{"url", "mailto:*"}},
                                                             {{"url", "tel:*"}},
                                                             {{"url", "http://*"}},
                                                             {{"url", "https://*"}}}));
  EXPECT_FALSE(definition.scope.deny);
  int scoped = 0;
  for (const auto& [key, manifest] : catalog())
    for (const auto& [identifier, entry] : manifest.definitions) scoped += entry.scope.allow || entry.scope.deny;
  EXPECT_EQ(scoped, 1);
}

TEST(PermissionCatalog, DefaultSetsExpandAsPublished) {
  auto identifiers = [](const std::string& reference) {
    std::vector<std::string> out;
    for (const auto& reached : expand(catalog(), reference))
      out.push_back(reached.plugin_key + ":" + reached.definition->identifier);
    return out;
  };
  struct Case {
    std::string reference;
    std::vector<std::string> reached;
  } cases[] = {
      {"clipboard-manager:default", {}},
      {"opener:default", {"opener:allow-open-url", "opener:allow-reveal-item-in-dir", "opener:allow-default-urls"}},
      {"process:default", {"process:allow-exit", "process:allow-restart"}},
      {"process:allow-restart", {"process:allow-restart"}},
      {"deep-link:default", {"deep-link:allow-get-current"}},
      {"core:webview:default",
       {"core:webview:allow-get-all-webviews", "core:webview:allow-webview-position", "core:webview:allow-webview-size",
        "core:webview:allow-internal-toggle-devtools"}},
      {"core:app:default",
       {"core:app:allow-version", "core:app:allow-name", "core:app:allow-framework-version",
        "core:app:allow-identifier", "core:app:allow-bundle-type", "core:app:allow-register-listener",
        "core:app:allow-remove-listener", "core:app:allow-supports-multiple-windows"}},
      {"autostart:default", {"autostart:allow-enable", "autostart:allow-disable", "autostart:allow-is-enabled"}},
      // Two colons: the plugin key is everything before the last one.
      {"core:tray:allow-new", {"core:tray:allow-new"}},
      {"core:image:allow-new", {"core:image:allow-new"}},
  };
  for (const auto& c : cases) EXPECT_EQ(identifiers(c.reference), c.reached) << c.reference;
}

TEST(PermissionCatalog, CoreDefaultReachesTheNineModuleSetsInOrder) {
  auto reached = expand(catalog(), "core:default");
  ASSERT_EQ(reached.size(), 92u);
  std::vector<std::string> keys;
  for (const auto& r : reached) {
    EXPECT_TRUE(r.definition->identifier.starts_with("allow-"));
    EXPECT_TRUE(r.definition->commands.deny.empty());
    if (keys.empty() || keys.back() != r.plugin_key) keys.push_back(r.plugin_key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"core:path", "core:event", "core:window", "core:webview", "core:app",
                                            "core:image", "core:resources", "core:menu", "core:tray"}));
  EXPECT_TRUE(catalog().at("core").definitions.empty());
}

TEST(PermissionCatalog, TheDefaultWindowSetChangesNoWindowButTheMaximizeToggle) {
  std::vector<std::string> commands;
  for (const auto& r : expand(catalog(), "core:window:default")) commands.push_back(r.definition->commands.allow.at(0));
  ASSERT_EQ(commands.size(), 28u);
  EXPECT_EQ(commands.back(), "internal_toggle_maximize");
  for (const char* change : {"show", "hide", "close", "set_focus", "minimize", "maximize", "center", "set_title",
                             "create", "destroy", "unminimize"})
    EXPECT_EQ(std::count(commands.begin(), commands.end(), change), 0) << change;
}

}  // namespace
