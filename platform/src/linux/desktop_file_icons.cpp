// Icons on a Linux desktop. An executable's icon is the one its desktop entry names (the entry
// whose Exec or TryExec program is that executable), found in the icon themes the way the
// desktop looks for it; without an entry, the theme's generic program icon, as other desktops
// show for a program without its own.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <system_error>

#include "platform/linux/linux_forms.hpp"
#include "platform/linux/net_wm_icon.hpp"

namespace platform::linux_forms {

namespace {

namespace fs = std::filesystem;

template <typename T>
struct GObjectUnref {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeChars {
  void operator()(char* text) const { g_free(text); }
};
using GChars = std::unique_ptr<char, GFreeChars>;

constexpr int wanted_side = 128;
// Rasters larger than this are read scaled down: icon files are small, and a huge one would only
// cost memory.
constexpr int largest_read_side = 512;
constexpr const char* generic_program_icon = "application-x-executable";

fs::path canonical_or_same(const fs::path& path) {
  std::error_code error;
  auto resolved = fs::canonical(path, error);
  return error ? path : resolved;
}

// The program a desktop entry's command names, as a path: a bare name is looked up in PATH.
std::optional<fs::path> entry_program(const char* command) {
  if (!command || !*command) return std::nullopt;
  if (std::string_view(command).find('/') != std::string_view::npos) return canonical_or_same(command);
  GChars found(g_find_program_in_path(command));
  if (!found) return std::nullopt;
  return canonical_or_same(found.get());
}

std::vector<std::string> icon_names(GIcon* icon) {
  std::vector<std::string> names;
  if (!icon) return names;
  if (G_IS_THEMED_ICON(icon)) {
    for (const gchar* const* name = g_themed_icon_get_names(G_THEMED_ICON(icon)); name && *name; ++name)
      names.emplace_back(*name);
  } else if (G_IS_FILE_ICON(icon)) {
    GChars path(g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon))));
    if (path) names.emplace_back(path.get());
  }
  return names;
}

// The icon names of the desktop entry that starts this executable: first an entry naming the
// executable itself, then one naming a program of the same file name.
std::vector<std::string> desktop_entry_icon(const fs::path& executable) {
  const fs::path wanted = canonical_or_same(executable);
  GList* all = g_app_info_get_all();
  std::vector<std::string> by_name;
  std::vector<std::string> by_path;
  for (GList* item = all; item && by_path.empty(); item = item->next) {
    auto* info = G_APP_INFO(item->data);
    if (!G_IS_DESKTOP_APP_INFO(info)) continue;
    GChars try_exec(g_desktop_app_info_get_string(G_DESKTOP_APP_INFO(info), "TryExec"));
    for (const char* command : {g_app_info_get_executable(info), static_cast<const char*>(try_exec.get())}) {
      auto program = entry_program(command);
      if (!program) continue;
      if (*program == wanted) {
        by_path = icon_names(g_app_info_get_icon(info));
        break;
      }
      if (by_name.empty() && program->filename() == wanted.filename()) by_name = icon_names(g_app_info_get_icon(info));
    }
  }
  g_list_free_full(all, g_object_unref);
  return by_path.empty() ? by_name : by_path;
}

std::vector<std::string> theme_names() {
  std::vector<std::string> themes;
  // The desktop's chosen theme, where the GNOME setting exists; then the themes every desktop has.
  if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
    if (GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)) {
      g_settings_schema_unref(schema);
      GObjectPtr<GSettings> settings(g_settings_new("org.gnome.desktop.interface"));
      GChars theme(g_settings_get_string(settings.get(), "icon-theme"));
      if (theme && *theme.get()) themes.emplace_back(theme.get());
    }
  }
  for (const char* fallback : {"hicolor", "Adwaita"})
    if (std::find(themes.begin(), themes.end(), fallback) == themes.end()) themes.emplace_back(fallback);
  return themes;
}

std::vector<fs::path> icon_base_folders() {
  std::vector<fs::path> folders;
  folders.push_back(fs::path(g_get_home_dir()) / ".icons");
  folders.push_back(fs::path(g_get_user_data_dir()) / "icons");
  for (const gchar* const* dir = g_get_system_data_dirs(); dir && *dir; ++dir) folders.push_back(fs::path(*dir) / "icons");
  return folders;
}

// The pixel size a theme folder holds ("48x48", "48x48@2", "48", "scalable"); none for others.
std::optional<int> folder_size(const std::string& name) {
  if (name == "scalable") return wanted_side;
  int size = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), size);
  if (error != std::errc() || size <= 0) return std::nullopt;
  std::string_view rest(end, static_cast<std::size_t>(name.data() + name.size() - end));
  if (rest.starts_with("x")) {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  if (rest.starts_with("@") && rest.size() > 1 && rest[1] >= '1' && rest[1] <= '9') size *= rest[1] - '0';
  else if (!rest.empty()) return std::nullopt;
  return size;
}

// Smaller is better: the smallest size that needs no upscaling, else the largest.
int size_penalty(int size) { return size >= wanted_side ? size - wanted_side : 100000 + (wanted_side - size); }

std::optional<fs::path> icon_in_folder(const fs::path& folder, const std::string& name) {
  for (const char* extension : {".png", ".svg", ".xpm"}) {
    fs::path file = folder / (name + extension);
    std::error_code error;
    if (fs::is_regular_file(file, error)) return file;
  }
  return std::nullopt;
}

// The file of `name` in one theme, at the best size it has; both layouts are in use
// (<size>/<context> and <context>/<size>).
std::optional<fs::path> icon_in_theme(const fs::path& theme, const std::string& name) {
  std::optional<fs::path> best;
  int best_penalty = 0;
  std::error_code listing;
  for (fs::directory_iterator outer(theme, listing), end; !listing && outer != end; outer.increment(listing)) {
    std::error_code ignored;
    if (!outer->is_directory(ignored)) continue;
    auto outer_size = folder_size(outer->path().filename().string());
    std::error_code inner_listing;
    for (fs::directory_iterator inner(outer->path(), inner_listing); !inner_listing && inner != end;
         inner.increment(inner_listing)) {
      auto size = outer_size ? outer_size : folder_size(inner->path().filename().string());
      if (!size || !inner->is_directory(ignored)) continue;
      auto file = icon_in_folder(inner->path(), name);
      if (file && (!best || size_penalty(*size) < best_penalty)) {
        best = file;
        best_penalty = size_penalty(*size);
      }
    }
  }
  return best;
}

std::optional<fs::path> find_icon_file(std::string name) {
  if (name.empty()) return std::nullopt;
  if (name.front() == '/') {
    std::error_code error;
    return fs::is_regular_file(name, error) ? std::optional<fs::path>(name) : std::nullopt;
  }
  if (name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  // Some entries name the file rather than the icon.
  for (const char* extension : {".png", ".svg", ".xpm"})
    if (name.size() > 4 && name.ends_with(extension)) name.resize(name.size() - 4);
  const auto bases = icon_base_folders();
  for (const auto& theme : theme_names())
    for (const auto& base : bases)
      if (auto file = icon_in_theme(base / theme, name)) return file;
  for (const gchar* const* dir = g_get_system_data_dirs(); dir && *dir; ++dir)
    if (auto file = icon_in_folder(fs::path(*dir) / "pixmaps", name)) return file;
  return std::nullopt;
}

std::variant<IconPixels, IconFailure> load_icon(const fs::path& file) {
  int width = 0;
  int height = 0;
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(file.c_str(), &width, &height);
  if (!format) return IconFailure::unreadable;
  GError* error = nullptr;
  GdkPixbuf* loaded = nullptr;
  if (gdk_pixbuf_format_is_scalable(format))
    loaded = gdk_pixbuf_new_from_file_at_size(file.c_str(), wanted_side, wanted_side, &error);
  else if (width > largest_read_side || height > largest_read_side)
    loaded = gdk_pixbuf_new_from_file_at_size(file.c_str(), largest_read_side, largest_read_side, &error);
  else
    loaded = gdk_pixbuf_new_from_file(file.c_str(), &error);
  if (error) g_error_free(error);
  GObjectPtr<GdkPixbuf> pixbuf(loaded);
  if (!pixbuf) return IconFailure::unreadable;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
  if (gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 || (channels != 3 && channels != 4) ||
      gdk_pixbuf_get_colorspace(pixbuf.get()) != GDK_COLORSPACE_RGB)
    return IconFailure::no_pixels;

  IconPixels icon;
  icon.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf.get()));
  icon.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf.get()));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  icon.rgba.reserve(std::size_t{icon.width} * icon.height * 4);
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    const guint8* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    for (std::uint32_t x = 0; x < icon.width; ++x) {
      const guint8* pixel = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
      icon.rgba.insert(icon.rgba.end(), {pixel[0], pixel[1], pixel[2], channels == 4 ? pixel[3] : guint8{255}});
    }
  }
  return icon;
}

class DesktopIcons final : public Icons {
 public:
  std::optional<IconPixels> window_icon(std::uintptr_t window) override { return x11_window_icon(window); }

  std::variant<IconPixels, IconFailure> file_icon(const fs::path& executable) override {
    auto names = desktop_entry_icon(executable);
    names.emplace_back(generic_program_icon);
    for (const auto& name : names)
      if (auto file = find_icon_file(name)) return load_icon(*file);
    return IconFailure::unavailable;
  }
};

}  // namespace

std::shared_ptr<Icons> desktop_icons() { return std::make_shared<DesktopIcons>(); }

}  // namespace platform::linux_forms
