#include <glib.h>

#include <cstdlib>

#include "desktop.hpp"
#include "xdg_folders.hpp"

namespace host::gtk {

namespace {
std::optional<std::filesystem::path> home_dir() {
  const char* home = g_get_home_dir();
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home);
}

class XdgPaths final : public PathResolver {
 public:
  Result<std::filesystem::path> download_dir() const override {
    auto dir = user_download_dir();
    if (!dir) return Error{"unknown path"};
    return *dir;
  }
  Result<std::filesystem::path> local_data_dir() const override {
    // XDG_DATA_HOME when set and absolute, otherwise ~/.local/share.
    const char* data = g_get_user_data_dir();
    if (data && *data && std::filesystem::path(data).is_absolute()) return std::filesystem::path(data);
    auto home = home_dir();
    if (!home) return Error{"unknown path"};
    return *home / ".local" / "share";
  }
};
}  // namespace

std::optional<std::filesystem::path> user_download_dir() {
  const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (configured && *configured) return std::filesystem::path(configured);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Downloads";
}

std::shared_ptr<PathResolver> xdg_paths() { return std::make_shared<XdgPaths>(); }

}  // namespace host::gtk
