#include "lib/screen_share_window.hpp"

#include "host/log.hpp"
#include "platform/random.hpp"

namespace pelora {

host::NewWindowResponse open_screen_share_window(const host::AppHandle& app, const host::NewWindowRequest& request) {
  // Only the web client opens them. The main window may show pages of other origins too, and a
  // native window of a page's choosing, with the title it sets, is not theirs to open.
  if (!app.is_app_origin(request.opener_url)) {
    host::log::debug("refused a screen-share window for {}: not a page of the app origin", request.opener_url);
    return host::NewWindowResponse::deny();
  }
  // The whole serialised address must match: the marker with a query or another fragment is
  // some other page.
  if (request.url != screen_share_marker_url) return host::NewWindowResponse::deny();

  host::WindowBuilder builder(app, screen_share_label_prefix + platform::uuid_v4(),
                              host::WebviewUrl::external(request.url));
  if (request.position) builder.position(request.position->x, request.position->y);
  // The size the page asked for is not used: a screen-share window always opens at 960 × 540.
  builder.opener_environment(request.opener_environment)
      .title("Pelora")
      .inner_size(960, 540)
      .min_inner_size(320, 180)
      .on_navigation(screen_share_navigation_filter)
      .on_document_title_changed(screen_share_window_on_title_changed);
  auto window = builder.build();
  if (!window) return host::NewWindowResponse::deny();
  return host::NewWindowResponse{host::NewWindowResponse::Kind::Create, window->impl()};
}

bool screen_share_navigation_filter(const std::string& url) {
  return url == "about:blank" || url == screen_share_marker_url;
}

void screen_share_window_on_title_changed(host::Window& window, const std::string& title) {
  (void)window.set_title(title);
}

}  // namespace pelora
