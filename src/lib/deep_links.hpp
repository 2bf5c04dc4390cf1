#pragma once
// Deep links: pelora:// links and links to the product's web site open a route of the web client
// in the main window, from the launch, the deep-link plugin's event or a second launch.
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"

namespace pelora {

inline constexpr const char* deep_link_event = "deep-link://new-url";
inline constexpr std::string_view deep_link_scheme_prefix = "pelora://";

// Subscribes to the deep-link plugin's event and opens the links of this launch. Always succeeds.
host::Result<void> register_deep_links(host::AppHandle& app);
// The event's listener: `payload` is the JSON text of an array of URLs; anything else is ignored.
void on_deep_link_urls(host::AppHandle& app, const std::string& payload);
// Navigates the main window's page to the link's route and brings the window forward; links of
// other schemes and hosts, and links while there is no main window, are dropped.
void open_deep_link(host::AppHandle& app, const std::string& link);
// The route a link's path opens: the path itself where it is allowed, else "/app".
std::string deep_link_route(std::string_view path);
// Whether `path` is the route `name`: equal, or followed by "/", "?" or "#".
bool route_has_prefix(std::string_view path, std::string_view name);
// The single-instance plugin's callback for a second launch.
void on_second_instance(host::AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd);

// The script that pushes `route` onto the page's history and tells the page's router.
std::string deep_link_navigation_script(const std::string& route);

}  // namespace pelora
