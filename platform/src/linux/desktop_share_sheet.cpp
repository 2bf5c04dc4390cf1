// Sharing a file on a Linux desktop: the desktop portal's "open with" for the file where a portal
// is on the session bus, otherwise the toolkit's application chooser for it. The sheet has taken
// the file when the portal has accepted it, or when the chooser is on screen with it; what the
// user then picks is theirs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "platform/linux/linux_forms.hpp"

// Last: the X11 headers define macros that clash with ordinary names.
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

namespace platform::linux_forms {

namespace {
constexpr int portal_timeout_ms = 5000;

// One share's registration: what it reports to, for as long as it stands.
struct Registration {
  ShareTaken taken;
  void report(Result<void> outcome) const {
    if (taken) taken(std::move(outcome));
  }
};

void launch_chosen(GtkDialog* dialog, gint response, gpointer data) {
  auto* file = static_cast<GFile*>(data);
  if (response == GTK_RESPONSE_OK) {
    if (GAppInfo* app = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog))) {
      GList files{file, nullptr, nullptr};
      (void)g_app_info_launch(app, &files, nullptr, nullptr);
      g_object_unref(app);
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The chooser, above the program's window. False when the toolkit has no display to show it on.
bool show_chooser(std::uint64_t window, const std::string& title, const std::filesystem::path& path) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  GFile* file = g_file_new_for_path(path.c_str());
  GtkWidget* dialog = gtk_app_chooser_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, file);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  g_signal_connect_data(dialog, "response", G_CALLBACK(launch_chosen), file,
                        [](gpointer data, GClosure*) { g_object_unref(data); }, GConnectFlags(0));
  gtk_widget_realize(dialog);
  if (GDK_IS_X11_DISPLAY(display) && window != 0) {
    if (GdkWindow* parent = gdk_x11_window_foreign_new_for_display(display, static_cast<Window>(window))) {
      gdk_window_set_transient_for(gtk_widget_get_window(dialog), parent);
      g_object_unref(parent);
    }
  }
  gtk_widget_show(dialog);
  return true;
}

class DesktopShareSheet final : public ShareSheet, public std::enable_shared_from_this<DesktopShareSheet> {
 public:
  Result<ShareItem> prepare_item(const std::filesystem::path& file) override {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return Error{"not a file: " + file.string()};
    return ShareItem{file, nullptr};
  }

  Result<void> show(const ShareWindow& window, const std::string& title, const ShareItem& item,
                    ShareTaken taken) override {
    registration_ = std::make_shared<Registration>(Registration{std::move(taken)});
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
      if (!show_chooser(window.native_id, title, item.file)) return Error{"neither a portal nor a chooser"};
      registration_->report({});
      return {};
    }
    int fd = ::open(item.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      g_object_unref(bus);
      return Error{"cannot open " + item.file.string()};
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    char parent[32];
    std::snprintf(parent, sizeof parent, "x11:%llx", static_cast<unsigned long long>(window.native_id));
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "ask", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&options, "{sv}", "writable", g_variant_new_boolean(FALSE));
    auto* pending = new Pending{weak_from_this(), registration_, window.native_id, title, item.file};
    g_dbus_connection_call_with_unix_fd_list(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
        "OpenFile", g_variant_new("(sha{sv})", window.native_id ? parent : "", 0, &options), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, portal_timeout_ms, fds, nullptr, on_portal_answer, pending);
    g_object_unref(fds);
    g_object_unref(bus);
    return {};
  }

  void release() override { registration_.reset(); }

 private:
  struct Pending {
    std::weak_ptr<DesktopShareSheet> sheet;
    std::weak_ptr<Registration> registration;
    std::uint64_t window;
    std::string title;
    std::filesystem::path file;
  };

  static void on_portal_answer(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* answer =
        g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), nullptr, result, &error);
    if (answer) g_variant_unref(answer);
    if (error) g_error_free(error);
    // A share released meanwhile hears nothing more, and shows nothing more.
    auto registration = pending->registration.lock();
    if (!registration || pending->sheet.expired()) return;
    if (answer) return registration->report({});
    if (show_chooser(pending->window, pending->title, pending->file)) return registration->report({});
    registration->report(Error{"neither a portal nor a chooser"});
  }

  std::shared_ptr<Registration> registration_;
};
}  // namespace

std::shared_ptr<ShareSheet> desktop_share_sheet() { return std::make_shared<DesktopShareSheet>(); }

}  // namespace platform::linux_forms
