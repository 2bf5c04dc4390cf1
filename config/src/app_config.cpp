#include "pelora/build_settings.hpp"
#include "pelora/config/app_context.hpp"

namespace pelora::config {

host::AppConfig make_app_config() {
  host::AppConfig config;
  config.product_name = "Pelora";
  config.version = "0.16.1";
  config.identifier = build::identifier;
  config.dev_url = build::dev_url;
  config.frontend_dist = "../../front/dist";
  config.capabilities = {"default"};
  return config;
}

}  // namespace pelora::config
