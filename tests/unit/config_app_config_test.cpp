// The compiled configuration and package information, as the framework reads them.
#include <gtest/gtest.h>

#include "host/url.hpp"
#include "pelora/build_settings.hpp"
#include "pelora/config/app_context.hpp"

namespace {

TEST(AppConfig, TopLevelAndSecuritySettings) {
  auto config = pelora::config::make_app_config();
  EXPECT_EQ(config.product_name, "Pelora");
  EXPECT_FALSE(config.main_binary_name);
  EXPECT_EQ(config.version, "0.16.1");
  EXPECT_EQ(config.identifier, pelora::build::identifier);
  EXPECT_TRUE(config.identifier.ends_with(".desktop"));
  EXPECT_FALSE(config.schema);
  EXPECT_TRUE(config.windows.empty());
  EXPECT_FALSE(config.tray_icon);
  EXPECT_TRUE(config.with_global_api);
  EXPECT_FALSE(config.freeze_prototype);
  EXPECT_TRUE(config.csp_modification);
  EXPECT_EQ(config.capabilities, std::vector<std::string>{"default"});
  EXPECT_EQ(config.frontend_dist, "../../front/dist");
  auto dev = host::parse_url(config.dev_url);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->scheme, "http");
  EXPECT_EQ(config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"}));
}

TEST(AppConfig, ThePolicyIsElevenDirectivesInOrder) {
  auto config = pelora::config::make_app_config();
  ASSERT_EQ(config.csp.size(), 11u);
  const std::string styles = std::string("https://") + pelora::build::font_style_host;
  const std::string fonts = std::string("https://") + pelora::build::font_file_host;
  EXPECT_EQ(config.csp_text(),
            "default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; style-src 'self' "
            "'unsafe-inline' " + styles +
                "; img-src 'self' http: https: data: blob:; media-src 'self' http: https: data: blob:; "
                "font-src 'self' data: " + fonts +
                "; connect-src 'self' http: https: ws: wss:; worker-src 'self' blob:; base-uri 'self'; "
                "form-action 'self'; frame-ancestors 'none'");
  // Each web-font host is an origin: no path, no trailing "/".
  for (const auto& host : {styles, fonts}) {
    auto url = host::parse_url(host);
    ASSERT_TRUE(url) << host;
    EXPECT_EQ(url->scheme, "https");
    EXPECT_TRUE(url->path.empty()) << host;
  }
}

TEST(AppConfig, OnlyDeepLinkAndUpdaterAreConfigured) {
  auto config = pelora::config::make_app_config();
  ASSERT_EQ(config.plugins.size(), 2u);
  EXPECT_EQ(config.plugins.at("deep-link"), (host::Json{{"desktop", {{"schemes", host::Json::array({"pelora"})}}}}));
  const auto& updater = config.plugins.at("updater");
  EXPECT_EQ(updater.size(), 3u);  // no switch that loosens the transport, no installer arguments
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  EXPECT_EQ(updater.at("endpoints")[0], std::string("https://") + pelora::build::product_site_host +
                                            "/desktop/releases/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(updater.at("pubkey"), pelora::build::updater_public_key);
  EXPECT_EQ(updater.at("windows"), (host::Json{{"installMode", "passive"}}));
}

TEST(AppConfig, PackageInformation) {
  auto info = pelora::config::make_package_info();
  EXPECT_EQ(info.name, "Pelora");
  EXPECT_EQ(info.version, (host::SemanticVersion{0, 16, 1, "", ""}));
  EXPECT_EQ(info.version.to_string(), "0.16.1");
  EXPECT_EQ(info.authors, "Pelora");
  EXPECT_EQ(info.description, "Pelora desktop client");
  EXPECT_EQ(info.crate_name, "pelora-desktop");
}

}  // namespace
