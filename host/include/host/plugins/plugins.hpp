#pragma once
// The framework's plugins, by kind. Each serves the commands pages call as "plugin:<name>|<command>".
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/plugin.hpp"

namespace host::plugins {

std::unique_ptr<Plugin> clipboard();
std::unique_ptr<Plugin> process();

struct NotificationOptions {
  // Windows form: the page's notification permission starts as denied and is never asked at start.
  bool windows_form = true;
};
std::unique_ptr<Plugin> notification(NotificationOptions options = {});

struct OpenerOptions {
  bool open_js_links_on_click = true;
};
std::unique_ptr<Plugin> opener(OpenerOptions options = {});

// Links the program was started with: exactly one argument after the program path that is a URL
// of a configured scheme ("desktop" -> "schemes"). Registers those schemes with the desktop,
// announces the launch link as "deep-link://new-url" while it starts, and serves `get_current`.
std::unique_ptr<Plugin> deep_link();
// The registered deep-link plugin's launch links (normalised URL texts); none without any.
std::optional<std::vector<std::string>> current_deep_links(const AppHandle& app);

using SecondInstanceCallback =
    std::function<void(AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd)>;
std::unique_ptr<Plugin> single_instance(SecondInstanceCallback callback);

struct AutostartOptions {
  std::string app_name;
  std::vector<std::string> args;
};
std::unique_ptr<Plugin> autostart(AutostartOptions options);

// The page scripts of the notification plugin (its Windows form or the other one) and of the
// opener's link handling.
std::string notification_page_script(bool windows_form);
std::string opener_page_script();

}  // namespace host::plugins
