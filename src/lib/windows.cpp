#include "lib/windows.hpp"

#include <memory>

#include "desktop_capture/capture_session_bodies.hpp"
#include "host/log.hpp"
#include "lib/app_icon.hpp"
#include "lib/main_webview.hpp"
#include "lib/downloads.hpp"
#include "lib/screen_share_window.hpp"
#include "lib/tray.hpp"

namespace pelora {

namespace {
constexpr host::Color window_background{17, 18, 20, 255};

// Handlers stored in a window must not own the application: the application owns its windows,
// and a strong handle there would keep both alive for ever.
host::WeakAppHandle weak_app(const host::AppHandle& app) { return app.downgrade(); }
}  // namespace

host::Result<void> create_main_window(host::AppHandle& app) {
  if (app.get_window(main_window_label)) {
    show_main_window(app);
    return {};
  }
  auto icon = application_icon();
  if (!icon) return icon.error();
  auto downloads = make_main_window_download_handler(app);
  auto window = host::WindowBuilder(app, main_window_label, host::WebviewUrl::app("/auth"))
                    .on_new_window([weak = weak_app(app)](const host::NewWindowRequest& request) {
                      auto handle = weak.upgrade();
                      if (!handle) return host::NewWindowResponse::deny();
                      return open_screen_share_window(*handle, request);
                    })
                    .title("Pelora")
                    .icon(std::move(*icon))
                    .inner_size(1280, 820)
                    .min_inner_size(960, 640)
                    .resizable(true)
                    .visible(false)
                    .center()
                    .background_color(window_background)
                    .drag_and_drop(false)
                    .on_download(std::move(downloads.requested), std::move(downloads.finished))
                    .on_page_load(main_window_on_page_load)
                    .build();
  if (!window) return window.error();
  // Without these settings the window still works, with the engine's defaults.
  (void)window->with_platform_webview([weak = weak_app(app)](host::PlatformWebview& webview) {
    if (auto handle = weak.upgrade()) configure_webview(*handle, webview);
  });
  return {};
}

host::Result<void> create_updater_window(host::AppHandle& app) {
  auto icon = application_icon();
  if (!icon) return icon.error();
  auto window = host::WindowBuilder(app, updater_window_label, host::WebviewUrl::app("updater.html"))
                    .title("Pelora")
                    .icon(std::move(*icon))
                    .inner_size(420, 240)
                    .resizable(false)
                    .decorations(false)
                    .visible(false)
                    .center()
                    .background_color(window_background)
                    .on_page_load(updater_window_on_page_load)
                    .build();
  if (!window) return window.error();
  return {};
}

// Window operations are best effort throughout: a failed step is dropped and the next one runs.

void show_main_window(host::AppHandle& app) {
  auto window = app.get_window(main_window_label);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void main_window_on_page_load(host::Window& window, const host::PageLoad& load) {
  if (load.event != host::PageLoadEvent::Finished) return;
  (void)window.center();
  (void)window.show();
  (void)window.set_focus();
}

void updater_window_on_page_load(host::Window& window, const host::PageLoad& load) {
  if (load.event != host::PageLoadEvent::Finished) return;
  (void)window.center();
  (void)window.show();
}

namespace {

// The capture belonged to the page that started it; with that page gone, so is everything it
// opened for the share.
void end_capture_of_replaced_document(const host::AppHandle& app) {
  auto capture = app.state<desktop_capture::DesktopCaptureState>();
  if (!capture || !desktop_capture::stop_capture_of_replaced_document(*capture, app.runtime())) return;
  for (auto& window : app.windows())
    if (window.label().starts_with(screen_share_label_prefix)) (void)window.close();
}

}  // namespace

void on_main_window_event(host::Window& window, host::WindowEvent& event) {
  if (window.label() != main_window_label) return;
  if (event.kind == host::WindowEvent::Kind::DocumentReplaced) return end_capture_of_replaced_document(window.app());
  if (event.kind != host::WindowEvent::Kind::CloseRequested) return;
  event.prevent_close();
  // Hidden, the window comes back only through the tray icon; with no tray showing the icon
  // (many Linux desktops have none) it would be lost, so it goes to the task bar instead.
  if (tray_icon_shown(window.app())) {
    host::log::info("the main window was closed: hidden, the tray icon brings it back");
    (void)window.hide();
  } else {
    host::log::info("the main window was closed: minimised, as no tray shows the tray icon");
    (void)window.minimize();
  }
}

}  // namespace pelora
