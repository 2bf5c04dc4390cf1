// GtkStatusIcon is deprecated in GTK 3 but is the only tray icon of the toolkit with click events;
// the indicator protocol has no left click and shows nothing without a StatusNotifier host.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "gtk_tray.hpp"

#include <gtk/gtk.h>

namespace host::gtk {

namespace {
class StatusIconTray final : public TrayImpl {
 public:
  explicit StatusIconTray(TraySpec spec) : spec_(std::move(spec)) {}
  ~StatusIconTray() override {
    if (icon_) {
      g_signal_handlers_disconnect_by_data(icon_, this);
      gtk_status_icon_set_visible(icon_, FALSE);
      g_object_unref(icon_);
    }
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
  }

  Result<void> build() {
    GdkPixbuf* pixbuf = nullptr;
    if (spec_.icon && spec_.icon->width > 0 && spec_.icon->height > 0 &&
        spec_.icon->rgba.size() == static_cast<std::size_t>(spec_.icon->width) * spec_.icon->height * 4) {
      GBytes* bytes = g_bytes_new(spec_.icon->rgba.data(), spec_.icon->rgba.size());
      pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(spec_.icon->width),
                                         static_cast<int>(spec_.icon->height), static_cast<int>(spec_.icon->width) * 4);
      g_bytes_unref(bytes);
    }
    icon_ = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new_from_icon_name("application-x-executable");
    if (pixbuf) g_object_unref(pixbuf);
    if (!icon_) return Error{"failed to create the tray icon"};
    // No gtk_status_icon_set_name: the icon is already docked by now, and naming it unrealizes the
    // docked window and docks a new one, which the toolkit then maps without a matching unmap
    // (a critical warning on every start). The tray shows the title, not the name.
    gtk_status_icon_set_title(icon_, spec_.tooltip.value_or(spec_.id).c_str());
    if (spec_.tooltip) gtk_status_icon_set_tooltip_text(icon_, spec_.tooltip->c_str());

    if (!spec_.menu.empty()) {
      menu_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
      for (const auto& item : spec_.menu) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(entry, item.enabled);
        g_object_set_data_full(G_OBJECT(entry), "pelora-menu-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(on_menu_item), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
      }
      gtk_widget_show_all(menu_);
    }
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button_release), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
    g_signal_connect(icon_, "notify::embedded", G_CALLBACK(on_embedded), this);
    gtk_status_icon_set_visible(icon_, TRUE);
    return {};
  }

  Result<void> set_tooltip(const std::string& text) override {
    gtk_status_icon_set_tooltip_text(icon_, text.c_str());
    return {};
  }
  Result<void> set_visible(bool visible) override {
    gtk_status_icon_set_visible(icon_, visible);
    return {};
  }
  bool embedded() const override { return gtk_status_icon_is_embedded(icon_); }

 private:
  static TrayIconEvent::Button button_of(guint button) {
    if (button == 2) return TrayIconEvent::Button::Middle;
    if (button == 3) return TrayIconEvent::Button::Right;
    return TrayIconEvent::Button::Left;
  }

  void icon_event(TrayIconEvent event) {
    if (spec_.on_icon_event) spec_.on_icon_event(event);
  }

  void popup(guint button, guint32 time) {
    if (!menu_) return;
    // The status icon's own placement keeps the menu next to the icon, wherever the tray is.
    gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon_, button, time);
  }

  static gboolean on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* tray = static_cast<StatusIconTray*>(self);
    auto button = button_of(event->button);
    if (event->type == GDK_2BUTTON_PRESS) {
      tray->icon_event({TrayIconEvent::Kind::DoubleClick, button, TrayIconEvent::ButtonState::Down});
      return TRUE;
    }
    if (event->type != GDK_BUTTON_PRESS) return TRUE;
    tray->icon_event({TrayIconEvent::Kind::Click, button, TrayIconEvent::ButtonState::Down});
    if (button == TrayIconEvent::Button::Right ||
        (button == TrayIconEvent::Button::Left && tray->spec_.show_menu_on_left_click))
      tray->popup(event->button, event->time);
    return TRUE;
  }

  static gboolean on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* tray = static_cast<StatusIconTray*>(self);
    tray->icon_event({TrayIconEvent::Kind::Click, button_of(event->button), TrayIconEvent::ButtonState::Up});
    return TRUE;
  }

  // The keyboard's menu key on the icon.
  static void on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer self) {
    static_cast<StatusIconTray*>(self)->popup(button, time);
  }

  // The toolkit notifies the property on every dock request; only a real change is passed on.
  static void on_embedded(GtkStatusIcon* icon, GParamSpec*, gpointer self) {
    auto* tray = static_cast<StatusIconTray*>(self);
    bool embedded = gtk_status_icon_is_embedded(icon);
    if (embedded == tray->reported_embedded_) return;
    tray->reported_embedded_ = embedded;
    if (tray->spec_.on_embedded_changed) tray->spec_.on_embedded_changed(embedded);
  }

  static void on_menu_item(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<StatusIconTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "pelora-menu-id"));
    if (id && tray->spec_.on_menu_event) tray->spec_.on_menu_event(id);
  }

  TraySpec spec_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  bool reported_embedded_ = false;
};
}  // namespace

Result<std::shared_ptr<TrayImpl>> make_status_icon_tray(TraySpec spec) {
  auto tray = std::make_shared<StatusIconTray>(std::move(spec));
  if (auto built = tray->build(); !built) return built.error();
  return std::shared_ptr<TrayImpl>(tray);
}

}  // namespace host::gtk
