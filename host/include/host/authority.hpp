#pragma once
// Decides every page-to-native call before it reaches a plugin or the program's command handler.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"

namespace host {

struct CallOrigin {
  bool local = false;  // the page belongs to the app's own asset origin
  std::string url;     // the calling page's address
};

struct CallRequest {
  std::string_view command;  // as the page sent it
  std::string_view window_label;
  std::string_view webview_label;
  CallOrigin origin;
};

struct AccessDecision {
  enum class Route { Own, Plugin, Refused } route = Route::Refused;
  std::string plugin;   // Plugin: the plugin name ("window", "clipboard-manager")
  std::string command;  // Own: the whole name; Plugin: the plugin's command name
  std::string refusal;  // Refused: the text the page gets
  // Scope entries gathered for the call (command scopes of its grants, then the plugin's
  // global scope), for commands that take scopes.
  std::vector<Json> scope_allow;
  std::vector<Json> scope_deny;
};

class PermissionAuthority {
 public:
  virtual ~PermissionAuthority() = default;
  virtual AccessDecision decide(const CallRequest& request) const = 0;
};

}  // namespace host
