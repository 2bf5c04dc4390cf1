#pragma once
#include <string>
#include <vector>

#include "host/app.hpp"

namespace pelora {

host::Result<void> register_deep_links(host::AppHandle& app);
// The single-instance plugin's callback for a second launch.
void on_second_instance(host::AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace pelora
