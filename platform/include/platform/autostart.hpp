#pragma once
// The start-at-log-in entry of an application name: enable, disable, is-enabled.
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled(const std::string& app_name) = 0;
  // This program, with `args`, starts when the user logs in.
  virtual Result<void> enable(const std::string& app_name, const std::vector<std::string>& args) = 0;
  virtual Result<void> disable(const std::string& app_name) = 0;
};

}  // namespace platform
