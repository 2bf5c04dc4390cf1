#pragma once
// The permission data the framework decides page calls with: the catalogue of every permission
// the framework and its plugins define, and the tables resolved from the application's
// capabilities. Both are built once, before the application, and never change afterwards.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/authority.hpp"
#include "host/json.hpp"

namespace host {

struct PermissionCommands {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionScope {
  std::optional<std::vector<Json>> allow;
  std::optional<std::vector<Json>> deny;
};

struct PermissionDefinition {
  std::string identifier;  // kebab case, no colon
  std::optional<std::uint64_t> version;
  std::optional<std::string> description;
  PermissionCommands commands;
  PermissionScope scope;
  std::optional<std::vector<std::string>> platforms;  // none: every platform
};

struct PermissionSetDefinition {
  std::string identifier;
  std::string description;
  // References: an identifier of the same manifest, or "<plugin key>:<identifier>".
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionSetDefinition> default_set;
  std::map<std::string, PermissionDefinition> definitions;
  std::map<std::string, PermissionSetDefinition> sets;
  std::optional<Json> global_scope_schema;
};

// Plugin key ("core", "core:window", "opener") -> its manifest.
using PermissionCatalog = std::map<std::string, PermissionManifest>;

struct ExecutionContext {
  enum class Kind { Local, Remote } kind = Kind::Local;
  std::string url_pattern;  // Remote: a wildcard pattern the page's URL must match
  bool operator==(const ExecutionContext&) const = default;
};

struct CommandGrant {
  ExecutionContext context;
  std::vector<std::string> windows;   // wildcard patterns of window labels
  std::vector<std::string> webviews;  // wildcard patterns of webview labels
  std::optional<std::uint64_t> scope_id;
  bool operator==(const CommandGrant&) const = default;
};

struct AccessScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct ResolvedPermissions {
  // Command key ("plugin:window|show") -> its grants, in order; duplicates are kept.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_commands;
  std::map<std::uint64_t, AccessScope> command_scopes;
  // Plugin name ("opener") -> the scope every call of that plugin carries.
  std::map<std::string, AccessScope, std::less<>> global_scopes;
  // On: the program's own commands are checked like plugin commands.
  bool check_app_commands = false;
};

struct ParsedCommand {
  bool plugin = false;           // the text begins with "plugin:"
  std::string_view plugin_name;  // up to the first "|"
  std::string_view command_name; // after that "|" up to the next one; empty without "|"
};
ParsedCommand parse_command(std::string_view command);

// Decides calls from the resolved tables; the catalogue is kept beside them, unchanged.
class AclAuthority final : public PermissionAuthority {
 public:
  AclAuthority(PermissionCatalog catalog, ResolvedPermissions resolved);

  AccessDecision decide(const CallRequest& request) const override;

  // The allowed grants of the command that fit the caller, in table order; empty: no access.
  std::vector<const CommandGrant*> kept_grants(const CallRequest& request) const;
  // A denial of the command fits the caller.
  bool denied(const CallRequest& request) const;

  const PermissionCatalog& catalog() const { return catalog_; }
  const ResolvedPermissions& resolved() const { return resolved_; }

 private:
  PermissionCatalog catalog_;
  ResolvedPermissions resolved_;
};

// A grant fits a call when its context fits the page's origin and one of its webview patterns
// matches the webview label or one of its window patterns matches the window label.
bool grant_fits(const CommandGrant& grant, const CallRequest& request);

}  // namespace host
