#include "pelora/config/app_context.hpp"

namespace pelora::config {

std::vector<std::string> global_api_scripts() { return {}; }

}  // namespace pelora::config
