// Steam's VDF files come from the disk as they are: whatever a line holds, a value is a piece of
// that line between quotes, and a scan over such files keeps only games that make sense.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "lib/activity_text.hpp"
#include "lib/steam_library.hpp"

namespace {

// One Steam folder whose libraryfolders.vdf and single manifest are both the input.
class InputFiles final : public pelora::SteamLibraryFiles {
 public:
  explicit InputFiles(std::string_view text) : text_(text) {}
  std::optional<std::string> environment(const std::string& name) const override {
    if (name == "ProgramFiles") return std::string("/fuzz");
    return std::nullopt;
  }
  bool is_folder(const std::filesystem::path& path) const override { return path == "/fuzz/Steam/steamapps"; }
  std::optional<std::vector<platform::FolderEntry>> list_folder(const std::filesystem::path& path) const override {
    if (path != "/fuzz/Steam/steamapps") return std::nullopt;
    return std::vector<platform::FolderEntry>{{"/fuzz/Steam/steamapps/appmanifest_1.acf"}};
  }
  std::optional<std::string> read_file(const std::filesystem::path&, std::size_t limit) const override {
    if (text_.size() > limit) return std::nullopt;
    return std::string(text_);
  }

 private:
  std::string_view text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view key : {"appid", "name", "installdir", "path"}) {
    auto value = pelora::vdf_find_value(text, key);
    if (!value) continue;
    FUZZ_CHECK(value->data() >= text.data() && value->data() + value->size() <= text.data() + text.size());
    FUZZ_CHECK(value->find('"') == std::string_view::npos && value->find('\n') == std::string_view::npos);
    FUZZ_CHECK(!pelora::is_blank(*value));
  }
  for (const auto& game : pelora::scan_steam_games(InputFiles(text))) {
    FUZZ_CHECK(!game.application_id.empty());
    for (char c : game.application_id) FUZZ_CHECK(c >= '0' && c <= '9');
    FUZZ_CHECK(!pelora::is_blank(game.name) && pelora::is_valid_utf8(game.name));
    auto detected = pelora::detect_steam_game(game.install_folder / "game.exe", {game});
    FUZZ_CHECK(detected && detected->application_id == "steam:" + game.application_id);
  }
  return 0;
}
