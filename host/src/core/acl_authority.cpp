#include "host/acl.hpp"
#include "host/wildcard.hpp"

namespace host {

namespace {

constexpr std::string_view plugin_prefix = "plugin:";

bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& pattern : patterns)
    if (wildcard_match(pattern, label)) return true;
  return false;
}

const std::vector<CommandGrant>* grants_of(const std::map<std::string, std::vector<CommandGrant>, std::less<>>& table,
                                           std::string_view command) {
  auto found = table.find(command);
  return found == table.end() ? nullptr : &found->second;
}

void append(std::vector<Json>& to, const std::vector<Json>& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

ParsedCommand parse_command(std::string_view command) {
  ParsedCommand parsed;
  if (!command.starts_with(plugin_prefix)) return parsed;
  parsed.plugin = true;
  auto rest = command.substr(plugin_prefix.size());
  auto bar = rest.find('|');
  parsed.plugin_name = rest.substr(0, bar);
  if (bar != std::string_view::npos) {
    auto name = rest.substr(bar + 1);
    parsed.command_name = name.substr(0, name.find('|'));
  }
  return parsed;
}

bool grant_fits(const CommandGrant& grant, const CallRequest& request) {
  bool origin_fits = grant.context.kind == ExecutionContext::Kind::Local
                         ? request.origin.local
                         : !request.origin.local && wildcard_match(grant.context.url_pattern, request.origin.url);
  if (!origin_fits) return false;
  return any_matches(grant.webviews, request.webview_label) || any_matches(grant.windows, request.window_label);
}

AclAuthority::AclAuthority(PermissionCatalog catalog, ResolvedPermissions resolved)
    : catalog_(std::move(catalog)), resolved_(std::move(resolved)) {}

std::vector<const CommandGrant*> AclAuthority::kept_grants(const CallRequest& request) const {
  std::vector<const CommandGrant*> kept;
  if (const auto* grants = grants_of(resolved_.allowed_commands, request.command))
    for (const auto& grant : *grants)
      if (grant_fits(grant, request)) kept.push_back(&grant);
  return kept;
}

bool AclAuthority::denied(const CallRequest& request) const {
  if (const auto* denials = grants_of(resolved_.denied_commands, request.command))
    for (const auto& denial : *denials)
      if (grant_fits(denial, request)) return true;
  return false;
}

AccessDecision AclAuthority::decide(const CallRequest& request) const {
  AccessDecision decision;
  auto parsed = parse_command(request.command);
  auto kept = kept_grants(request);
  // A fitting denial outweighs any grant.
  bool access = !kept.empty() && !denied(request);
  bool enforced = parsed.plugin || resolved_.check_app_commands || !request.origin.local;
  if (enforced && !access) {
    decision.refusal = "Command " + std::string(request.command) + " not allowed by ACL";
    return decision;
  }
  if (!parsed.plugin) {
    decision.route = AccessDecision::Route::Own;
    decision.command = std::string(request.command);
    return decision;
  }
  decision.route = AccessDecision::Route::Plugin;
  decision.plugin = std::string(parsed.plugin_name);
  decision.command = std::string(parsed.command_name);
  for (const auto* grant : kept) {
    if (!grant->scope_id) continue;
    auto scope = resolved_.command_scopes.find(*grant->scope_id);
    if (scope == resolved_.command_scopes.end()) continue;
    append(decision.scope_allow, scope->second.allow);
    append(decision.scope_deny, scope->second.deny);
  }
  if (auto global = resolved_.global_scopes.find(parsed.plugin_name); global != resolved_.global_scopes.end()) {
    append(decision.scope_allow, global->second.allow);
    append(decision.scope_deny, global->second.deny);
  }
  return decision;
}

}  // namespace host
