#include "lib/steam_library.hpp"

#include <algorithm>

#include "lib/activity_text.hpp"

namespace pelora {

namespace {

std::string_view next_line(std::string_view& rest) {
  auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string undouble_backslashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
  }
  return out;
}

bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Steam writes Windows paths; matching treats both separators alike and ignores letter case.
std::string match_form(const std::filesystem::path& path) {
  std::string text = path_text(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  return unicode_lower(text);
}

void add_library(std::vector<std::filesystem::path>& libraries, const SteamLibraryFiles& files,
                 const std::filesystem::path& folder) {
  if (!files.is_folder(folder / "steamapps")) return;
  for (const auto& known : libraries)
    if (same_library_folder(known, folder)) return;
  libraries.push_back(folder);
}

std::optional<SteamGame> read_manifest(const SteamLibraryFiles& files, const std::filesystem::path& steamapps,
                                       const std::filesystem::path& manifest) {
  auto text = files.read_file(manifest, STEAM_FILE_MAX_BYTES);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto id = vdf_find_value(*text, "appid");
  auto name = vdf_find_value(*text, "name");
  auto install_dir = vdf_find_value(*text, "installdir");
  if (!id || !name || !install_dir || !all_ascii_digits(*id) || is_blank(*name)) return std::nullopt;
  return SteamGame{std::string(*id), std::string(*name), steamapps / "common" / std::filesystem::path(std::string(*install_dir))};
}

}  // namespace

std::optional<std::string_view> vdf_line_value(std::string_view line, std::string_view key) {
  std::string_view kept[2];
  std::size_t count = 0;
  std::size_t start = 0;
  while (count < 2) {
    auto quote = line.find('"', start);
    std::string_view piece = line.substr(start, quote == std::string_view::npos ? std::string_view::npos : quote - start);
    if (!is_blank(piece)) kept[count++] = piece;
    if (quote == std::string_view::npos) break;
    start = quote + 1;
  }
  if (count < 2 || !equals_ignoring_ascii_case(trim_white_space(kept[0]), key)) return std::nullopt;
  return kept[1];
}

std::optional<std::string_view> vdf_find_value(std::string_view text, std::string_view key) {
  std::string_view rest = text;
  while (!rest.empty()) {
    if (auto value = vdf_line_value(next_line(rest), key)) return value;
  }
  return std::nullopt;
}

bool same_library_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  auto skip_empty = [](auto& it, const std::filesystem::path& whole) {
    while (it != whole.end() && it->empty()) ++it;
  };
  for (;;) {
    skip_empty(ia, a);
    skip_empty(ib, b);
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    bool same = *ia == *ib;
#ifdef _WIN32
    if (!same && ia->has_root_name()) same = unicode_lower(path_text(*ia)) == unicode_lower(path_text(*ib));
#endif
    if (!same) return false;
    ++ia;
    ++ib;
  }
}

std::vector<std::filesystem::path> steam_folder_candidates(const SteamLibraryFiles& files) {
  std::vector<std::filesystem::path> candidates;
  for (const char* variable : {"ProgramFiles(x86)", "ProgramFiles"})
    if (auto value = files.environment(variable)) candidates.push_back(std::filesystem::path(*value) / "Steam");
#ifdef __linux__
  // Where Steam for Linux keeps itself: the link it makes, its own folder, and the Flatpak's.
  if (auto home = files.environment("HOME"); home && !home->empty()) {
    std::filesystem::path base(*home);
    candidates.push_back(base / ".steam" / "steam");
    candidates.push_back(base / ".local" / "share" / "Steam");
    candidates.push_back(base / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam");
  }
#endif
  return candidates;
}

std::vector<SteamGame> scan_steam_games(const SteamLibraryFiles& files) {
  std::vector<std::filesystem::path> libraries;
  for (const auto& candidate : steam_folder_candidates(files)) add_library(libraries, files, candidate);

  if (!libraries.empty()) {
    auto text = files.read_file(libraries.front() / "steamapps" / "libraryfolders.vdf", STEAM_FILE_MAX_BYTES);
    if (text && is_valid_utf8(*text)) {
      std::string_view rest = *text;
      while (!rest.empty()) {
        if (auto value = vdf_line_value(next_line(rest), "path"))
          add_library(libraries, files, std::filesystem::path(undouble_backslashes(*value)));
      }
    }
  }

  std::vector<SteamGame> games;
  for (const auto& library : libraries) {
    auto steamapps = library / "steamapps";
    auto entries = files.list_folder(steamapps);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      if (!entry.readable) continue;
      std::string name = path_text(entry.path.filename());
      if (!name.starts_with("appmanifest_") || !name.ends_with(".acf")) continue;
      if (auto game = read_manifest(files, steamapps, entry.path)) games.push_back(std::move(*game));
    }
  }
  return games;
}

std::optional<DetectedGame> detect_steam_game(const std::filesystem::path& image_path, const std::vector<SteamGame>& games) {
  if (games.empty()) return std::nullopt;
  std::string path = match_form(image_path);
  for (const auto& game : games) {
    std::string prefix = match_form(game.install_folder);
    while (!prefix.empty() && prefix.back() == '\\') prefix.pop_back();
    prefix.push_back('\\');
    if (path.starts_with(prefix))
      return DetectedGame{"steam:" + game.application_id, game.name, "steam." + game.application_id};
  }
  return std::nullopt;
}

}  // namespace pelora
