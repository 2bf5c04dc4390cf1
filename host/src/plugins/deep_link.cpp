// The deep-link plugin: the link this launch was given, and the desktop's knowledge that links of
// the configured schemes open this program.
#include <algorithm>

#include "host/log.hpp"
#include "host/plugins/plugins.hpp"
#include "host/url.hpp"

namespace host::plugins {

namespace {

class DeepLinkPlugin final : public Plugin {
 public:
  std::string name() const override { return "deep-link"; }

  Result<void> setup(AppHandle& app, const Json& config) override {
    std::vector<std::string> schemes;
    if (config.is_object() && config.contains("desktop") && config["desktop"].is_object() &&
        config["desktop"].contains("schemes") && config["desktop"]["schemes"].is_array())
      for (const auto& scheme : config["desktop"]["schemes"])
        if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());

    const auto& services = app.services();
    const auto& args = services.launch.args;
    if (args.size() == 2) {
      auto text = normalize_url(args[1]);
      if (text && std::find(schemes.begin(), schemes.end(), text->substr(0, text->find(':'))) != schemes.end())
        current_ = std::vector<std::string>{*text};
    }

    if (services.url_schemes) {
      for (const auto& scheme : schemes) {
        auto registered = services.url_schemes->register_handler(
            {scheme, app.context().package_info.name, app.context().config.identifier});
        if (!registered) log::warn("links of {}: cannot be registered with the desktop: {}", scheme, registered.message());
      }
    }
    // Whoever listens while the plugin starts hears of the launch link; later listeners ask.
    if (current_) (void)app.emit("deep-link://new-url", Json(*current_));
    return {};
  }

  bool invoke(const std::string& command, Invoke& call) override {
    if (command != "get_current") return false;
    call.resolve(current_ ? Json(*current_) : Json(nullptr));
    return true;
  }

  const std::optional<std::vector<std::string>>& current() const { return current_; }

 private:
  std::optional<std::vector<std::string>> current_;
};

}  // namespace

std::unique_ptr<Plugin> deep_link() { return std::make_unique<DeepLinkPlugin>(); }

std::optional<std::vector<std::string>> current_deep_links(const AppHandle& app) {
  auto plugin = std::dynamic_pointer_cast<DeepLinkPlugin>(app.plugin("deep-link"));
  if (!plugin) return std::nullopt;
  return plugin->current();
}

}  // namespace host::plugins
