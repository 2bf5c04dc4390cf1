#pragma once
#include <optional>
#include <string>

#include "host/invoke.hpp"
#include "host/json.hpp"
#include "host/result.hpp"

namespace host {

class AppHandle;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The name pages use after "plugin:" ("clipboard-manager", "updater").
  virtual std::string name() const = 0;
  // Called once when the plugin joins a running application, with its configuration (null when
  // the configuration has none).
  virtual Result<void> setup(AppHandle& app, const Json& config) {
    (void)app;
    (void)config;
    return {};
  }
  // Serves `command` (the part after "|"); false when this plugin has no such command.
  virtual bool invoke(const std::string& command, Invoke& call) = 0;
  // Extra page script run at document start after the global API scripts.
  virtual std::optional<std::string> page_script() const { return std::nullopt; }
};

}  // namespace host
