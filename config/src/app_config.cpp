/*
 * Builds the application configuration from literals and the build settings. make_app_config fills
 * one object field by field, takes the page policy from content_security_policy and returns the
 * result by value, so calls share no state. The development URL is checked on the way, and a value
 * that does not parse ends the call with std::logic_error instead of a half-filled configuration.
 */
#include <stdexcept>

#include "host/url.hpp"
#include "pelora/build_settings.hpp"
#include "pelora/config/app_context.hpp"

namespace pelora::config {

namespace {

std::vector<host::CspDirective> content_security_policy() {
  const std::string font_styles = std::string("https://") + build::font_style_host;
  const std::string font_files = std::string("https://") + build::font_file_host;
  return {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'", "'unsafe-inline'", "'wasm-unsafe-eval'"}},
      {"style-src", {"'self'", "'unsafe-inline'", font_styles}},
      {"img-src", {"'self'", "http:", "https:", "data:", "blob:"}},
      {"media-src", {"'self'", "http:", "https:", "data:", "blob:"}},
      {"font-src", {"'self'", "data:", font_files}},
      {"connect-src", {"'self'", "http:", "https:", "ws:", "wss:"}},
      {"worker-src", {"'self'", "blob:"}},
      {"base-uri", {"'self'"}},
      {"form-action", {"'self'"}},
      {"frame-ancestors", {"'none'"}},
  };
}

}  // namespace

host::AppConfig make_app_config() {
  host::AppConfig config;
  config.product_name = "Pelora";
  // make_package_info parses its own copy of this version text and nothing here compares the two,
  // so change both together.
  config.version = "0.16.1";
  config.identifier = build::identifier;
  // Only a development build loads pages from it, but a value that is no URL is a broken build.
  if (!host::parse_url(build::dev_url)) throw std::logic_error("the development URL does not parse");
  config.dev_url = build::dev_url;
  config.frontend_dist = "../../front/dist";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
  config.with_global_api = true;
  config.csp = content_security_policy();
  config.freeze_prototype = false;
  config.csp_modification = true;
  config.capabilities = {"default"};
  config.plugins["deep-link"] = host::Json{{"desktop", {{"schemes", host::Json::array({"pelora"})}}}};
  // Nothing formats this string here, so the doubled braces reach the configuration as they stand.
  const std::string endpoint =
      std::string("https://") + build::product_site_host + "/desktop/releases/{{target}}/{{arch}}/{{current_version}}";
  config.plugins["updater"] = host::Json{
      {"endpoints", host::Json::array({endpoint})},
      {"pubkey", build::updater_public_key},
      {"windows", {{"installMode", "passive"}}},
  };
  return config;
}

}  // namespace pelora::config
