#pragma once
#include <filesystem>
#include <optional>

namespace host::gtk {

// The user's Downloads folder: XDG_DOWNLOAD_DIR, else $HOME/Downloads; none without a home.
std::optional<std::filesystem::path> user_download_dir();

}  // namespace host::gtk
