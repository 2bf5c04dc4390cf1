// The Steam scan's view of the real disks: std::filesystem and the process environment.
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "lib/steam_library.hpp"

namespace pelora {

namespace {

class StandardSteamLibraryFiles final : public SteamLibraryFiles {
 public:
  std::optional<std::string> environment(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  }

  bool is_folder(const std::filesystem::path& path) const override {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
  }

  std::optional<std::vector<platform::FolderEntry>> list_folder(const std::filesystem::path& path) const override {
    auto entries = file_system_->list(path);
    if (!entries) return std::nullopt;
    return std::move(*entries);
  }

  std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit) const override {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    char chunk[16384];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
      if (bytes.size() + static_cast<std::size_t>(in.gcount()) > limit) return std::nullopt;
      bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return std::nullopt;
    return bytes;
  }

 private:
  std::shared_ptr<platform::FileSystem> file_system_ = platform::standard_file_system();
};

}  // namespace

std::shared_ptr<SteamLibraryFiles> standard_steam_library_files() { return std::make_shared<StandardSteamLibraryFiles>(); }

}  // namespace pelora
