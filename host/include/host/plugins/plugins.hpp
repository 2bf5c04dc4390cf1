#pragma once
// The framework's plugins, by kind. Each serves the commands pages call as "plugin:<name>|<command>".
#include <functional>
#include <memory>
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

std::unique_ptr<Plugin> deep_link();

using SecondInstanceCallback =
    std::function<void(AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd)>;
std::unique_ptr<Plugin> single_instance(SecondInstanceCallback callback);

struct AutostartOptions {
  std::string app_name;
  std::vector<std::string> args;
};
std::unique_ptr<Plugin> autostart(AutostartOptions options);

}  // namespace host::plugins
