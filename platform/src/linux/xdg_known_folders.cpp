// Known folders from the XDG user folders, with the usual fallbacks under $HOME.
#include <glib.h>

#include <optional>

#include "platform/linux/linux_forms.hpp"

namespace platform::linux_forms {

namespace {
std::optional<std::filesystem::path> home_dir() {
  const char* home = g_get_home_dir();
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home);
}

class XdgKnownFolders final : public KnownFolders {
 public:
  Result<std::filesystem::path> download_dir() const override {
    const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (configured && *configured) return std::filesystem::path(configured);
    auto home = home_dir();
    if (!home) return Error{"unknown path"};
    return *home / "Downloads";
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

std::shared_ptr<KnownFolders> xdg_known_folders() { return std::make_shared<XdgKnownFolders>(); }

}  // namespace platform::linux_forms
