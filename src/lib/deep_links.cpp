#include "lib/deep_links.hpp"

#include <optional>

#include "host/log.hpp"
#include "host/plugins/plugins.hpp"
#include "host/url.hpp"
#include "lib/utf8_text.hpp"
#include "lib/windows.hpp"
#include "pelora/build_settings.hpp"

namespace pelora {

namespace {

// A launch argument as the log shows it: the system's bytes, which need not be text, with control
// characters and (in what is not UTF-8) other bytes written as \xHH, cut short past 512 bytes.
std::string loggable_argument(std::string_view arg) {
  constexpr std::size_t shown = 512;
  const bool utf8 = is_valid_utf8(arg);
  std::string out;
  for (unsigned char c : arg.substr(0, shown)) {
    if (c < 0x20 || c == 0x7f || (!utf8 && c >= 0x80)) {
      static constexpr char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 0xf];
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (arg.size() > shown) out += "… (" + std::to_string(arg.size()) + " bytes)";
  return out;
}

std::string site_prefix() { return std::string("https://") + build::product_site_host; }
std::string www_site_prefix() { return std::string("https://www.") + build::product_site_host; }

bool is_allowed_route(std::string_view path) {
  return (path.size() >= 8 && path.starts_with("/invite/")) || route_has_prefix(path, "/app") ||
         route_has_prefix(path, "/auth");
}

// What the page's history and router would make of the path: separators written as "\" or
// percent-encoded, and dot segments, plain or percent-encoded, resolved. Only a copy is made so:
// the route itself travels unchanged.
std::string resolved_path(std::string_view route) {
  auto path = route.substr(0, route.find_first_of("?#"));
  std::string plain;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%' && i + 2 < path.size()) {
      char high = path[i + 1], low = static_cast<char>(path[i + 2] | 0x20);
      if (high == '2' && low == 'e') c = '.';
      else if ((high == '2' && low == 'f') || (high == '5' && low == 'c')) c = '/';
      if (c != '%') i += 2;
    }
    plain.push_back(c == '\\' ? '/' : c);
  }
  std::vector<std::string_view> segments;
  std::string_view rest(plain);
  if (rest.starts_with('/')) rest.remove_prefix(1);
  bool trailing_slash = false;
  for (;;) {
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (segment == ".") {
      trailing_slash = last;
    } else if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      trailing_slash = last;
    } else {
      segments.push_back(segment);
      trailing_slash = false;
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (auto segment : segments) out += "/" + std::string(segment);
  if (trailing_slash || out.empty()) out += "/";
  return out;
}

// The link's path, or none for a link that is not ours.
std::optional<std::string> link_path(const std::string& link) {
  if (link.size() >= deep_link_scheme_prefix.size() && link.starts_with(deep_link_scheme_prefix)) {
    auto rest = link.substr(deep_link_scheme_prefix.size());
    return rest.starts_with('/') ? rest : "/" + rest;
  }
  for (const auto& prefix : {site_prefix(), www_site_prefix()})
    if (link.starts_with(prefix)) return link.substr(prefix.size());
  return std::nullopt;
}

}  // namespace

bool route_has_prefix(std::string_view path, std::string_view name) {
  if (!path.starts_with(name)) return false;
  if (path.size() == name.size()) return true;
  char next = path[name.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string deep_link_route(std::string_view path) {
  if (!is_allowed_route(path)) return "/app";
  // A route that names an allowed page but that the page would resolve to another one (dot
  // segments, encoded separators) opens "/app" instead.
  if (!is_allowed_route(resolved_path(path))) return "/app";
  return std::string(path);
}

std::string deep_link_navigation_script(const std::string& route) {
  std::string quoted;
  try {
    quoted = host::Json(route).dump();
  } catch (const std::exception&) {
    // Not UTF-8: no JSON string holds it.
    quoted = host::Json("/app").dump();
  }
  return "window.history.pushState(null, '', " + quoted + "); window.dispatchEvent(new PopStateEvent('popstate'));";
}

void open_deep_link(host::AppHandle& app, const std::string& link) {
  auto path = link_path(link);
  if (!path) return;
  auto route = deep_link_route(*path);
  auto main = app.get_window(main_window_label);
  if (!main) {
    host::log::debug("a deep link came while there is no main window; dropped");
    return;
  }
  auto script = deep_link_navigation_script(route);
  // The window is the main thread's; from any other thread the work goes there.
  auto navigate = [app, script]() mutable {
    if (auto window = app.get_window(main_window_label)) (void)window->eval(script);
    show_main_window(app);
  };
  if (app.on_main_thread()) navigate();
  else (void)app.run_on_main_thread(std::move(navigate));
}

void on_deep_link_urls(host::AppHandle& app, const std::string& payload) {
  auto parsed = host::Json::parse(payload, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return;
  std::vector<std::string> links;
  for (const auto& element : parsed) {
    if (!element.is_string()) return;
    auto normalized = host::normalize_url(element.get<std::string>());
    if (!normalized) return;
    links.push_back(std::move(*normalized));
  }
  for (const auto& link : links) open_deep_link(app, link);
}

host::Result<void> register_deep_links(host::AppHandle& app) {
  // The application keeps its listeners: a strong handle here would keep it alive for ever.
  app.listen(deep_link_event, [weak = app.downgrade()](const host::Json& payload) {
    auto handle = weak.upgrade();
    if (!handle) return;
    on_deep_link_urls(*handle, payload.dump(-1, ' ', false, host::Json::error_handler_t::replace));
  });
  if (auto current = host::plugins::current_deep_links(app))
    for (const auto& link : *current) open_deep_link(app, link);
  return {};
}

void on_second_instance(host::AppHandle& app, const std::vector<std::string>& argv, const std::string&) {
  show_main_window(app);
  const auto site = site_prefix() + "/";
  const auto www_site = www_site_prefix() + "/";
  for (const auto& arg : argv) {
    if (arg.starts_with(deep_link_scheme_prefix) || arg.starts_with(site) || arg.starts_with(www_site)) {
      if (app.get_window("main")) {
        host::log::info("a second launch opens {}", loggable_argument(arg));
      } else {
        host::log::info("a second launch with {}: dropped, there is no main window yet", loggable_argument(arg));
      }
      open_deep_link(app, arg);
      return;
    }
  }
  host::log::info("a second launch without a link");
}

}  // namespace pelora
