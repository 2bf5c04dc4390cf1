#pragma once
// The shape of the permission tables that tools/gen_permissions.py writes at build time. Only
// constant data lives here; permissions.cpp turns it into the framework's owned tables.
#include <span>
#include <string_view>

namespace pelora::config::tables {

struct DefinitionRow {
  std::string_view identifier;
  std::span<const std::string_view> allow;  // allowed command names
  std::span<const std::string_view> deny;   // denied command names
  bool has_scope_allow;
  std::string_view scope_allow_json;  // a JSON array
  bool has_scope_deny;
  std::string_view scope_deny_json;
};

struct ManifestRow {
  std::string_view key;
  std::span<const DefinitionRow> definitions;  // byte order of identifiers
  bool has_default;
  std::span<const std::string_view> default_members;
};

struct GrantRow {
  bool local;
  std::string_view remote_url_pattern;  // for a remote grant
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
};

struct CommandRow {
  std::string_view key;  // "plugin:<plugin>|<command>"
  std::span<const GrantRow> grants;
};

struct GlobalScopeRow {
  std::string_view plugin;
  std::string_view allow_json;  // JSON arrays
  std::string_view deny_json;
};

extern const std::span<const ManifestRow> manifests;
extern const std::span<const CommandRow> allowed_commands;
extern const std::span<const CommandRow> denied_commands;
extern const std::span<const GlobalScopeRow> global_scopes;
extern const bool check_app_commands;

}  // namespace pelora::config::tables
