#include "lib/tray.hpp"

#include "host/log.hpp"
#include "lib/app_icon.hpp"
#include "lib/windows.hpp"

extern const unsigned char pelora_tray_icon_png[];
extern const std::size_t pelora_tray_icon_png_size;

namespace pelora {

host::Result<void> create_tray(host::AppHandle& app) {
  host::TraySpec spec;
  spec.menu = {{"show", "Show Pelora", true}, {"check_updates", "Check for updates", true}, {"quit", "Quit", true}};
  auto icon = decode_png_rgba(pelora_tray_icon_png, pelora_tray_icon_png_size);
  if (!icon) return icon.error();
  spec.id = tray_icon_id;
  spec.icon = std::move(*icon);
  spec.tooltip = "Pelora";
  spec.show_menu_on_left_click = false;
  // The application keeps its tray: the handlers must not keep the application.
  auto weak = app.downgrade();
  spec.on_menu_event = [weak](const std::string& id) {
    if (auto handle = weak.upgrade()) on_tray_menu_event(*handle, id);
  };
  spec.on_icon_event = [weak](const host::TrayIconEvent& event) {
    if (auto handle = weak.upgrade()) on_tray_icon_event(*handle, event);
  };
  spec.on_embedded_changed = [weak](bool embedded) {
    if (auto handle = weak.upgrade()) on_tray_embedded_changed(*handle, embedded);
  };
  if (auto created = app.create_tray(std::move(spec)); !created) return created;
  // A tray takes the icon a moment after it is made, if the desktop has one at all.
  if (tray_icon_shown(app)) host::log::info("tray icon created and embedded in the desktop's tray");
  else host::log::info("tray icon created, not embedded yet: until a tray shows it, closing the main window minimises it");
  return {};
}

bool tray_icon_shown(const host::AppHandle& app) { return app.tray_embedded(tray_icon_id); }

void on_tray_embedded_changed(host::AppHandle& app, bool embedded) {
  if (embedded) {
    host::log::info("the tray icon is embedded in the desktop's tray: closing the main window hides it");
    return;
  }
  host::log::info("the tray icon is no longer embedded: closing the main window minimises it");
  auto window = app.get_window(main_window_label);
  if (!window) return;
  auto visible = window->is_visible();
  if (!visible || *visible) return;
  host::log::info("the hidden main window is shown minimised");
  // Minimised before it is mapped, so that it never flashes up in front.
  (void)window->minimize();
  (void)window->show();
}

void on_tray_menu_event(host::AppHandle& app, const std::string& item_id) {
  host::log::info("tray menu: {}", item_id);
  if (item_id == "check_updates") request_update_check(app);
  else if (item_id == "show") show_main_window(app);
  else if (item_id == "quit") app.exit(0);
}

void on_tray_icon_event(host::AppHandle& app, const host::TrayIconEvent& event) {
  if (event.kind == host::TrayIconEvent::Kind::Click && event.button == host::TrayIconEvent::Button::Left &&
      event.state == host::TrayIconEvent::ButtonState::Up)
    show_main_window(app);
}

void request_update_check(host::AppHandle& app) {
  if (!app.get_window(main_window_label)) return;
  (void)app.emit(check_update_event, nullptr);
  show_main_window(app);
}

}  // namespace pelora
