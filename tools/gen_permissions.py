#!/usr/bin/env python3
"""Turns the permission manifests and the capability into constant C++ tables.

Manifest file (one per plugin key):
  {"key": "core:window",                 plugin key: a plugin name, "core" or "core:<module>"
   "commands": ["close", ...],           each gives the definitions allow-<c> and deny-<c>
                                         (underscores become hyphens)
   "definitions": [{"identifier": ..., "commands": {"allow": [...], "deny": [...]},
                    "scope": {"allow": [...], "deny": [...]}}],   definitions outside that rule
   "default": ["allow-close", "core:path:default", ...]}          the default set's members

Capability file:
  {"identifier": "default", "windows": [...], "webviews": [...], "local": true, "remote": [...],
   "permissions": [references], "expected": {counts the expansion must give}}

The capability is expanded here, at build time; only its result is compiled in. Any
inconsistency in the data, or an expansion whose counts differ from "expected", fails the build.
"""
import argparse
import json
import re
import sys

SNAKE = re.compile(r"^[a-z][a-z0-9]*(_[a-z0-9]+)*$")
KEBAB = re.compile(r"^[a-z][a-z0-9]*(-[a-z0-9]+)*$")
PLUGIN_NAME = re.compile(r"^[a-z][a-z0-9]*(-[a-z0-9]+)*$")


class DataError(Exception):
    pass


def fail(message):
    raise DataError(message)


def byte_key(text):
    return text.encode("utf-8")


def valid_wildcard(pattern):
    """Same rule as the framework's matcher: every "[" needs its closing "]"."""
    i = 0
    while i < len(pattern):
        if pattern[i] == "[":
            j = i + 1
            if j < len(pattern) and pattern[j] == "!":
                j += 1
            if j < len(pattern) and pattern[j] == "]":
                j += 1
            while j < len(pattern) and pattern[j] != "]":
                j += 1
            if j >= len(pattern):
                return False
            i = j
        i += 1
    return True


def plugin_name_of(key):
    return key[len("core:"):] if key.startswith("core:") else key


def load_manifest(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    key = doc.get("key")
    if not isinstance(key, str) or key.count(":") > 1:
        fail(f"{path}: bad plugin key {key!r}")
    if key != "core" and not (key.startswith("core:") and PLUGIN_NAME.match(key[5:])) and not PLUGIN_NAME.match(key):
        fail(f"{path}: bad plugin key {key!r}")
    definitions = {}

    def add(definition):
        identifier = definition["identifier"]
        if not KEBAB.match(identifier):
            fail(f"{key}: identifier {identifier!r} is not kebab case")
        if identifier in definitions:
            fail(f"{key}: definition {identifier!r} defined twice")
        for side in ("allow", "deny"):
            for command in definition["commands"][side]:
                if not SNAKE.match(command):
                    fail(f"{key}: command {command!r} is not snake case")
        scope = definition.get("scope")
        has_commands = definition["commands"]["allow"] or definition["commands"]["deny"]
        if scope is not None and has_commands:
            # A scope on a definition that also names commands would be a command scope; this
            # program's tables carry none, so the generator does not produce them.
            fail(f"{key}: {identifier} has both commands and a scope")
        definitions[identifier] = definition

    commands = doc.get("commands", [])
    if len(set(commands)) != len(commands):
        fail(f"{key}: a command is listed twice")
    for command in commands:
        hyphenated = command.replace("_", "-")
        add({"identifier": "allow-" + hyphenated, "commands": {"allow": [command], "deny": []}})
        add({"identifier": "deny-" + hyphenated, "commands": {"allow": [], "deny": [command]}})
    for extra in doc.get("definitions", []):
        add({"identifier": extra["identifier"],
             "commands": {"allow": list(extra.get("commands", {}).get("allow", [])),
                          "deny": list(extra.get("commands", {}).get("deny", []))},
             "scope": extra.get("scope")})
    default = doc.get("default")
    if default is not None and not isinstance(default, list):
        fail(f"{key}: default must be a list of references")
    return key, {"commands": commands, "definitions": definitions, "default": default}


def check_references(catalog):
    """Every default-set member names something, whether or not the capability reaches it."""
    for key, manifest in catalog.items():
        for member in manifest["default"] or []:
            target_key, identifier = member.rsplit(":", 1) if ":" in member else (key, member)
            target = catalog.get(target_key)
            if target is None:
                fail(f"{key}: default member {member!r} names no manifest")
            if identifier == "default":
                if target["default"] is None:
                    fail(f"{key}: default member {member!r} names a missing default set")
            elif identifier not in target["definitions"]:
                fail(f"{key}: default member {member!r} names no definition")


class Expansion:
    def __init__(self, catalog, contexts):
        self.catalog = catalog
        self.contexts = contexts
        self.allowed = {}
        self.denied = {}
        self.global_scopes = {}

    def reference(self, reference, stack=()):
        if ":" not in reference:
            fail(f"reference {reference!r} names no plugin key")
        key, identifier = reference.rsplit(":", 1)
        manifest = self.catalog.get(key)
        if manifest is None:
            fail(f"reference {reference!r}: no manifest {key!r}")
        if identifier == "default":
            if manifest["default"] is None:
                fail(f"reference {reference!r}: {key} has no default set")
            if reference in stack:
                fail(f"reference {reference!r} includes itself")
            for member in manifest["default"]:
                self.reference(member if ":" in member else key + ":" + member, stack + (reference,))
            return
        definition = manifest["definitions"].get(identifier)
        if definition is None:
            fail(f"reference {reference!r}: {key} has no definition {identifier!r}")
        plugin = plugin_name_of(key)
        for command in definition["commands"]["allow"]:
            self.allowed.setdefault(f"plugin:{plugin}|{command}", []).extend(self.contexts)
        for command in definition["commands"]["deny"]:
            self.denied.setdefault(f"plugin:{plugin}|{command}", []).extend(self.contexts)
        scope = definition.get("scope")
        if scope is not None:
            entry = self.global_scopes.setdefault(plugin, {"allow": [], "deny": []})
            entry["allow"].extend(scope.get("allow") or [])
            entry["deny"].extend(scope.get("deny") or [])


def expand(catalog, capability):
    for pattern in capability.get("windows", []) + capability.get("webviews", []):
        if not valid_wildcard(pattern):
            fail(f"capability {capability['identifier']}: bad label pattern {pattern!r}")
    grant = {"windows": capability.get("windows", []), "webviews": capability.get("webviews", [])}
    contexts = []
    if capability.get("local", True):
        contexts.append(dict(grant, local=True, remote=""))
    for pattern in capability.get("remote", []):
        contexts.append(dict(grant, local=False, remote=pattern))
    if not contexts:
        fail(f"capability {capability['identifier']}: neither local nor remote")
    expansion = Expansion(catalog, contexts)
    for reference in capability["permissions"]:
        expansion.reference(reference)

    expected = capability.get("expected", {})
    found = {
        "allowed_keys": len(expansion.allowed),
        "allowed_grants": sum(len(g) for g in expansion.allowed.values()),
        "denied_keys": len(expansion.denied),
        "command_scopes": 0,
        "global_scopes": {p: {"allow": len(s["allow"]), "deny": len(s["deny"])}
                          for p, s in expansion.global_scopes.items()},
    }
    for name, value in expected.items():
        if found.get(name) != value:
            fail(f"capability {capability['identifier']}: {name} is {found.get(name)!r}, expected {value!r}")
    return expansion


def cpp_string(text):
    out = []
    for byte in text.encode("utf-8"):
        char = chr(byte)
        if char in '"\\':
            out.append("\\" + char)
        elif 0x20 <= byte < 0x7F and char != "?":  # "?" could start a trigraph
            out.append(char)
        else:
            out.append(f"\\{byte:03o}")
    return '"' + "".join(out) + '"sv'


def cpp_strings(items):
    return "{" + ", ".join(cpp_string(item) for item in items) + "}"


def write_cpp(out, catalog, expansion):
    lines = [
        "// Generated by tools/gen_permissions.py from config/permissions and config/capabilities.",
        "// Do not edit: change the data files instead.",
        '#include "permission_rows.hpp"',
        "",
        "namespace pelora::config::tables {",
        "",
        "using namespace std::string_view_literals;",
        "",
        "namespace {",
    ]
    manifest_rows = []
    for m_index, key in enumerate(sorted(catalog, key=byte_key)):
        manifest = catalog[key]
        definition_rows = []
        for d_index, identifier in enumerate(sorted(manifest["definitions"], key=byte_key)):
            definition = manifest["definitions"][identifier]
            name = f"m{m_index}_d{d_index}"
            spans = {}
            for side in ("allow", "deny"):
                commands = definition["commands"][side]
                if commands:
                    lines.append(f"constexpr std::string_view {name}_{side}[] = {cpp_strings(commands)};")
                    spans[side] = f"{name}_{side}"
                else:
                    spans[side] = "{}"
            scope = definition.get("scope")
            scope_allow = scope_deny = '""sv'
            has_allow = has_deny = "false"
            if scope is not None:
                if scope.get("allow") is not None:
                    scope_allow, has_allow = cpp_string(json.dumps(scope["allow"], separators=(",", ":"))), "true"
                if scope.get("deny") is not None:
                    scope_deny, has_deny = cpp_string(json.dumps(scope["deny"], separators=(",", ":"))), "true"
            definition_rows.append(f"    {{{cpp_string(identifier)}, {spans['allow']}, {spans['deny']}, "
                                   f"{has_allow}, {scope_allow}, {has_deny}, {scope_deny}}},")
        if definition_rows:
            lines.append(f"constexpr DefinitionRow m{m_index}_definitions[] = {{")
            lines.extend(definition_rows)
            lines.append("};")
        default = manifest["default"]
        if default:
            lines.append(f"constexpr std::string_view m{m_index}_default[] = {cpp_strings(default)};")
        manifest_rows.append(f"    {{{cpp_string(key)}, {f'm{m_index}_definitions' if definition_rows else '{}'}, "
                             f"{'true' if default is not None else 'false'}, "
                             f"{f'm{m_index}_default' if default else '{}'}}},")
    lines.append("")

    def grant_arrays(prefix, table):
        rows = []
        for index, command in enumerate(sorted(table, key=byte_key)):
            grants = []
            for g_index, grant in enumerate(table[command]):
                windows = f"{prefix}{index}_g{g_index}_windows"
                webviews = f"{prefix}{index}_g{g_index}_webviews"
                if grant["windows"]:
                    lines.append(f"constexpr std::string_view {windows}[] = {cpp_strings(grant['windows'])};")
                if grant["webviews"]:
                    lines.append(f"constexpr std::string_view {webviews}[] = {cpp_strings(grant['webviews'])};")
                grants.append(f"{{{'true' if grant['local'] else 'false'}, {cpp_string(grant['remote'])}, "
                              f"{windows if grant['windows'] else '{}'}, {webviews if grant['webviews'] else '{}'}}}")
            lines.append(f"constexpr GrantRow {prefix}{index}_grants[] = {{{', '.join(grants)}}};")
            rows.append(f"    {{{cpp_string(command)}, {prefix}{index}_grants}},")
        return rows

    allowed_rows = grant_arrays("a", expansion.allowed)
    denied_rows = grant_arrays("n", expansion.denied)
    lines.append("")
    lines.append("constexpr ManifestRow manifest_array[] = {")
    lines.extend(manifest_rows)
    lines.append("};")
    lines.append("constexpr CommandRow allowed_array[] = {")
    lines.extend(allowed_rows)
    lines.append("};")
    if denied_rows:
        lines.append("constexpr CommandRow denied_array[] = {")
        lines.extend(denied_rows)
        lines.append("};")
    scope_rows = []
    for plugin in sorted(expansion.global_scopes, key=byte_key):
        scope = expansion.global_scopes[plugin]
        scope_rows.append(f"    {{{cpp_string(plugin)}, {cpp_string(json.dumps(scope['allow'], separators=(',', ':')))}, "
                          f"{cpp_string(json.dumps(scope['deny'], separators=(',', ':')))}}},")
    if scope_rows:
        lines.append("constexpr GlobalScopeRow global_scope_array[] = {")
        lines.extend(scope_rows)
        lines.append("};")
    lines.append("}  // namespace")
    lines.append("")
    lines.append("const std::span<const ManifestRow> manifests = manifest_array;")
    lines.append("const std::span<const CommandRow> allowed_commands = allowed_array;")
    lines.append(f"const std::span<const CommandRow> denied_commands = {'denied_array' if denied_rows else '{}'};")
    lines.append(f"const std::span<const GlobalScopeRow> global_scopes = {'global_scope_array' if scope_rows else '{}'};")
    lines.append("const bool check_app_commands = false;")
    lines.append("")
    lines.append("}  // namespace pelora::config::tables")
    text = "\n".join(lines) + "\n"
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--capability", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("manifests", nargs="+")
    args = parser.parse_args()
    try:
        catalog = {}
        for path in args.manifests:
            key, manifest = load_manifest(path)
            if key in catalog:
                fail(f"{path}: plugin key {key!r} appears in two manifests")
            catalog[key] = manifest
        check_references(catalog)
        with open(args.capability, encoding="utf-8") as f:
            capability = json.load(f)
        expansion = expand(catalog, capability)
        write_cpp(args.out, catalog, expansion)
    except (DataError, KeyError, json.JSONDecodeError, OSError) as error:
        print(f"gen_permissions: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
