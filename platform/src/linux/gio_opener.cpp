// Links open with the desktop's default handler for their scheme, as GIO finds it; files are
// shown by the desktop's file manager (org.freedesktop.FileManager1), or their folder is opened.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <optional>

#include "child_signals.hpp"
#include "platform/linux/linux_forms.hpp"

namespace platform::linux_forms {

namespace {

std::string take_error(GError* error, const std::string& fallback) {
  std::string message = error ? error->message : fallback;
  if (error) g_error_free(error);
  return message;
}

void reset_child_signals(gpointer) { reset_signals_in_child(); }

// The handler GIO would pick for the address: by scheme, or for a file by its content type.
GAppInfo* default_handler(const std::string& uri, GError** error) {
  gchar* scheme = g_uri_parse_scheme(uri.c_str());
  if (!scheme) return nullptr;
  GAppInfo* handler = nullptr;
  if (g_ascii_strcasecmp(scheme, "file") == 0) {
    GFile* file = g_file_new_for_uri(uri.c_str());
    handler = g_file_query_default_handler(file, nullptr, error);
    g_object_unref(file);
  } else {
    handler = g_app_info_get_default_for_uri_scheme(scheme);
  }
  g_free(scheme);
  return handler;
}

// Started as g_app_info_launch_default_for_uri would, but through a desktop entry's own launch,
// which lets the child drop this process's signal mask and handlers before it runs the handler.
Result<void> open_default(const std::string& uri) {
  GError* error = nullptr;
  GAppInfo* handler = default_handler(uri, &error);
  if (!handler) return Error{take_error(error, "no handler for the address")};
  GList* uris = g_list_append(nullptr, const_cast<gchar*>(uri.c_str()));
  gboolean launched = FALSE;
  if (G_IS_DESKTOP_APP_INFO(handler)) {
    launched = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler), uris, nullptr,
                                                          G_SPAWN_SEARCH_PATH, reset_child_signals, nullptr,
                                                          nullptr, nullptr, &error);
  } else {
    launched = g_app_info_launch_uris(handler, uris, nullptr, &error);
  }
  g_list_free(uris);
  g_object_unref(handler);
  if (launched) return {};
  return Error{take_error(error, "the handler for the address cannot be started")};
}

std::optional<std::string> file_uri(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return std::nullopt;
  std::string out = uri;
  g_free(uri);
  return out;
}

// Asks the file manager to show the file selected; false where none answers.
bool show_in_file_manager(const std::string& uri) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

class GioOpener final : public Opener {
 public:
  Result<void> open_url(const std::string& url) override { return open_default(url); }

  Result<void> reveal_item_in_dir(const std::filesystem::path& path) override {
    std::error_code error;
    if (!path.is_absolute() || !std::filesystem::exists(path, error))
      return Error{"the file " + path.string() + " does not exist"};
    auto uri = file_uri(path);
    auto folder = file_uri(path.parent_path());
    if (!uri || !folder) return Error{"the file " + path.string() + " cannot be named to the desktop"};
    if (show_in_file_manager(*uri)) return {};
    return open_default(*folder);
  }
};

}  // namespace

std::shared_ptr<Opener> gio_opener() { return std::make_shared<GioOpener>(); }

}  // namespace platform::linux_forms
