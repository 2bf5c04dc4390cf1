/*
 * Turns the constant permission rows into the framework's owned tables: a catalogue of what each
 * manifest defines, and the resolved command grants and scopes. make_permission_authority builds
 * both and hands them to one authority. Strings are copied out of the rows and scope texts are
 * parsed here, so a malformed scope throws while the tables are being built.
 */
#include "pelora/config/permissions.hpp"

#include <stdexcept>

#include "pelora/config/app_context.hpp"
#include "permission_rows.hpp"

namespace pelora::config {

namespace {

std::vector<std::string> texts(std::span<const std::string_view> items) { return {items.begin(), items.end()}; }

// The generator wrote these texts with a JSON encoder; a parse failure is a broken build.
std::vector<host::Json> json_list(std::string_view text) {
  // parse throws on malformed text by itself; the check below catches valid JSON of another kind,
  // such as an object.
  auto parsed = host::Json::parse(text);
  if (!parsed.is_array()) throw std::logic_error("a compiled scope is not a JSON array");
  return {parsed.begin(), parsed.end()};
}

host::CommandGrant grant_of(const tables::GrantRow& row) {
  host::CommandGrant grant;
  // A local grant keeps the context that CommandGrant starts with; the URL pattern is read only
  // for a remote one.
  if (!row.local) {
    grant.context.kind = host::ExecutionContext::Kind::Remote;
    grant.context.url_pattern = std::string(row.remote_url_pattern);
  }
  grant.windows = texts(row.windows);
  grant.webviews = texts(row.webviews);
  return grant;
}

void fill(std::map<std::string, std::vector<host::CommandGrant>, std::less<>>& table,
          std::span<const tables::CommandRow> rows) {
  for (const auto& row : rows) {
    // operator[] makes the entry even when the row has no grants, and rows with the same key add
    // to one list.
    auto& grants = table[std::string(row.key)];
    for (const auto& grant : row.grants) grants.push_back(grant_of(grant));
  }
}

}  // namespace

host::PermissionCatalog build_permission_catalog() {
  host::PermissionCatalog catalog;
  for (const auto& row : tables::manifests) {
    host::PermissionManifest manifest;
    if (row.has_default) manifest.default_set = host::PermissionSetDefinition{"default", "", texts(row.default_members)};
    for (const auto& definition_row : row.definitions) {
      host::PermissionDefinition definition;
      definition.identifier = std::string(definition_row.identifier);
      definition.commands.allow = texts(definition_row.allow);
      definition.commands.deny = texts(definition_row.deny);
      // The flag keeps a missing scope apart from an empty one, "[]", and spares json_list an
      // empty text, which would not parse.
      if (definition_row.has_scope_allow) definition.scope.allow = json_list(definition_row.scope_allow_json);
      if (definition_row.has_scope_deny) definition.scope.deny = json_list(definition_row.scope_deny_json);
      manifest.definitions.emplace(definition.identifier, std::move(definition));
    }
    catalog.emplace(std::string(row.key), std::move(manifest));
  }
  return catalog;
}

host::ResolvedPermissions build_resolved_permissions() {
  host::ResolvedPermissions resolved;
  fill(resolved.allowed_commands, tables::allowed_commands);
  fill(resolved.denied_commands, tables::denied_commands);
  for (const auto& row : tables::global_scopes)
    resolved.global_scopes.emplace(std::string(row.plugin), host::AccessScope{json_list(row.allow_json), json_list(row.deny_json)});
  resolved.check_app_commands = tables::check_app_commands;
  return resolved;
}

std::shared_ptr<const host::PermissionAuthority> make_permission_authority() {
  return std::make_shared<host::AclAuthority>(build_permission_catalog(), build_resolved_permissions());
}

}  // namespace pelora::config
