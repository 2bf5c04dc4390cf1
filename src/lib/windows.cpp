#include "lib/windows.hpp"

namespace pelora {

namespace {
constexpr host::Color background{17, 18, 20, 255};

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
}  // namespace

host::Result<void> create_main_window(host::AppHandle& app) {
  if (app.get_window("main")) {
    show_main_window(app);
    return {};
  }
  auto window = host::WindowBuilder(app, "main", host::WebviewUrl::app("/auth"))
                    .title("Pelora")
                    .inner_size(1280, 820)
                    .min_inner_size(960, 640)
                    .resizable(true)
                    .visible(false)
                    .center()
                    .background_color(background)
                    .drag_and_drop(false)
                    .on_page_load(main_window_on_page_load)
                    .build();
  if (!window) return window.error();
  return {};
}

host::Result<void> create_updater_window(host::AppHandle& app) {
  auto window = host::WindowBuilder(app, "updater", host::WebviewUrl::app("updater.html"))
                    .title("Pelora")
                    .inner_size(420, 240)
                    .resizable(false)
                    .decorations(false)
                    .visible(false)
                    .center()
                    .background_color(background)
                    .on_page_load(updater_window_on_page_load)
                    .build();
  if (!window) return window.error();
  return {};
}

void show_main_window(host::AppHandle& app) {
  auto window = app.get_window("main");
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void on_main_window_event(host::Window& window, host::WindowEvent& event) {
  if (window.label() != "main" || event.kind != host::WindowEvent::Kind::CloseRequested) return;
  event.prevent_close();
  (void)window.hide();
}

}  // namespace pelora
