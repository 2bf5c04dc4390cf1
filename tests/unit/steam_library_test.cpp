// Steam detection over Steam trees made in the test: the VDF line rules, which folders and files
// the scan reads, and how a process path is matched to a game.
#include <gtest/gtest.h>

#include "lib/steam_library.hpp"
#include "support/steam_fixture.hpp"

namespace {

using pelora::testing::FixtureSteamFiles;
using pelora::testing::make_library;
using pelora::testing::manifest;
using pelora::testing::TemporaryFolder;
using pelora::testing::write_text;

struct LineCase {
  const char* line;
  const char* key;
  std::optional<std::string> value;
};

TEST(SteamVdf, LineValues) {
  const LineCase cases[] = {
      {"\t\"appid\"\t\t\"570\"", "appid", "570"},
      {"\"AppID\" \"570\"", "appid", "570"},                     // key case ignored
      {"\"name\"\t\"  Dota  2 \"", "name", "  Dota  2 "},        // value kept as written
      {"\"name\"\t\"\"", "name", std::nullopt},                  // empty value
      {"\t\"installdir\"", "installdir", std::nullopt},          // lone key
      {"{", "name", std::nullopt},
      {"", "name", std::nullopt},
      {"\"path\"\t\"C:\\\\Program Files (x86)\\\\Steam\"", "path", "C:\\\\Program Files (x86)\\\\Steam"},
      {"\"name\" \"say \\\"hi\\\"\"", "name", "say \\"},         // no escapes: \" ends the value
      {"\"name\" \"first\" \"second\"", "name", "first"},
      {"\"name2\" \"x\"", "name", std::nullopt},
      {"\"  name \" \"x\"", "name", "x"},                        // key trimmed
      {"\"name\" \"   \" \"x\"", "name", "x"},                   // blank pieces are not pieces
      {"name \"x\"", "name", "x"},                               // the split ignores quoting
      {"\xE3\x80\x80\"name\"\xE3\x80\x80\"x\"", "name", "x"},    // U+3000 is white space
      {"\"name\" \"\xff\xfe\"", "name", "\xff\xfe"},
      {"\"name\" \"unterminated", "name", "unterminated"},
      {"\"0\"\t\t\"D:\\\\Games\"", "path", std::nullopt},        // the old numeric library form
  };
  for (const auto& c : cases) {
    auto value = pelora::vdf_line_value(c.line, c.key);
    EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, c.value) << c.line;
  }
}

TEST(SteamVdf, FindValueTakesTheFirstLineThatHasOne) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"\"name\" \"last line without a line feed\"", "last line without a line feed"},
      {"\"name\" \"a\"\n\"name\" \"b\"\n", "a"},                  // duplicate keys: the first
      {"{\n\t\"name\"\t\"\"\n\t\"NAME\"\t\"second\"\n}", "second"},
      {"\"name\" \"open\r\n", "open"},                            // one CR before the LF goes
      {"\"name\" \"open\r\r\n", "open\r"},
      {"\"name\" \"x\"\r", "x"},
      {"\"other\" \"x\"\n\n\n", std::nullopt},
      {"{{{{{{{{\n\"name\" \"deep\"\n}}}}}}}}", "deep"},
  };
  for (const auto& [text, expected] : cases) {
    auto value = pelora::vdf_find_value(text, "name");
    EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, expected) << text;
  }
}

struct SteamScan : ::testing::Test {
  TemporaryFolder temp;
  FixtureSteamFiles files;
  std::filesystem::path x86 = temp.path / "x86";
  std::filesystem::path plain = temp.path / "plain";

  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& game : pelora::scan_steam_games(files)) out.push_back(game.application_id);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SteamScan, OnlyProgramFilesHasSteam) {
  files.variables = {{"ProgramFiles(x86)", x86.string()}, {"ProgramFiles", plain.string()}};
  auto library = temp.path / "library";
  make_library(plain / "Steam", {{"appmanifest_10.acf", manifest("10", "Main", "main")},
                                 {"libraryfolders.vdf", "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" +
                                                            library.string() + "\"\n\t}\n}\n"}});
  make_library(library, {{"appmanifest_20.acf", manifest("20", "Extra", "extra")}});
  auto games = pelora::scan_steam_games(files);
  ASSERT_EQ(games.size(), 2u);
  EXPECT_EQ(games[0].application_id, "10");
  EXPECT_EQ(games[0].install_folder, plain / "Steam" / "steamapps" / "common" / "main");
  EXPECT_EQ(games[1].application_id, "20");
  EXPECT_EQ(games[1].install_folder, library / "steamapps" / "common" / "extra");
}

TEST_F(SteamScan, LibraryFoldersComeFromTheFirstSteamFolderOnly) {
  files.variables = {{"ProgramFiles(x86)", x86.string()}, {"ProgramFiles", plain.string()}};
  auto listed_by_x86 = temp.path / "a";
  auto listed_by_plain = temp.path / "b";
  auto vdf = [](const std::filesystem::path& p) { return "\t\t\"path\"\t\t\"" + p.string() + "\"\n"; };
  make_library(x86 / "Steam", {{"appmanifest_1.acf", manifest("1", "One", "one")}, {"libraryfolders.vdf", vdf(listed_by_x86)}});
  make_library(plain / "Steam", {{"appmanifest_2.acf", manifest("2", "Two", "two")}, {"libraryfolders.vdf", vdf(listed_by_plain)}});
  make_library(listed_by_x86, {{"appmanifest_3.acf", manifest("3", "Three", "three")}});
  make_library(listed_by_plain, {{"appmanifest_4.acf", manifest("4", "Four", "four")}});
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(SteamScan, TheMainFolderListedAgainIsNotReadTwice) {
  files.variables = {{"ProgramFiles", plain.string()}};
  auto steam = plain / "Steam";
  // As Steam writes it, and with doubled and trailing separators: all the same folder.
  std::string lines = "\"path\" \"" + steam.string() + "\"\n\"path\" \"" + plain.string() + "//Steam/\"\n";
  make_library(steam, {{"appmanifest_1.acf", manifest("1", "One", "one")}, {"libraryfolders.vdf", lines}});
  EXPECT_EQ(ids(), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(pelora::same_library_folder("/a//b/", "/a/b"));
  EXPECT_FALSE(pelora::same_library_folder("/a/B", "/a/b"));
}

TEST_F(SteamScan, ManifestsThatAreSkipped) {
  files.variables = {{"ProgramFiles", plain.string()}};
  auto steam = plain / "Steam";
  make_library(steam, {
                          {"appmanifest_1.acf", manifest("1", "Kept", "kept")},
                          {"appmanifest_2.ACF", manifest("2", "Upper-case extension", "x")},
                          {"appmanifest_3.acf.bak", manifest("3", "Other ending", "x")},
                          {"AppManifest_4.acf", manifest("4", "Other case", "x")},
                          {"appmanifest_5.acf", manifest(" 5", "Space in the id", "x")},
                          {"appmanifest_6.acf", manifest("6a", "Letter in the id", "x")},
                          {"appmanifest_7.acf", manifest("7", " \t ", "x")},
                          {"appmanifest_8.acf", "\"appid\" \"8\"\n\"name\" \"No folder\"\n"},
                          {"appmanifest_9.acf", manifest("9", "Bad \xff bytes", "x")},
                          {"appmanifest_10.acf", manifest("10", "Unreadable", "x")},
                          {"appmanifest_11.acf", manifest("11", "  Spaced  Name ", "spaced")},
                          {"appmanifest_12.acf", "\"appid\" \"12\"\n\"name\" \"Truncat"},
                      });
  files.unreadable.insert(steam / "steamapps" / "appmanifest_10.acf");
  std::filesystem::create_directories(steam / "steamapps" / "appmanifest_13.acf");  // a folder
  auto games = pelora::scan_steam_games(files);
  std::map<std::string, std::string> names;
  for (const auto& game : games) names[game.application_id] = game.name;
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"1", "Kept"}, {"11", "  Spaced  Name "}}));
}

TEST_F(SteamScan, AnEntryThatCannotBeReadIsSkippedAndTheListingGoesOn) {
  files.variables = {{"ProgramFiles", plain.string()}};
  auto steamapps = plain / "Steam" / "steamapps";
  std::map<std::string, std::string> manifests;
  for (int id = 1; id <= 6; ++id)
    manifests["appmanifest_" + std::to_string(id) + ".acf"] = manifest(std::to_string(id), "Game", "g");
  make_library(plain / "Steam", manifests);
  // In the middle of the listing, whichever order the disk gives: one entry that cannot be read,
  // and a step of the listing that fails.
  std::vector<std::filesystem::path> listed;
  for (const auto& entry : std::filesystem::directory_iterator(steamapps)) listed.push_back(entry.path());
  ASSERT_EQ(listed.size(), 6u);
  files.listing->unreadable_in_listing(listed[2]);
  files.listing->fail_listing_step(listed[3]);
  std::vector<std::string> expected;
  for (const auto& path : listed)
    if (path != listed[2]) expected.push_back(path.stem().string().substr(std::string("appmanifest_").size()));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids(), expected);

  // On the real disk: a manifest that is a link to nothing is skipped, the others are read.
  files.listing->heal();
  std::filesystem::create_symlink(temp.path / "nowhere", steamapps / "appmanifest_7.acf");
  EXPECT_EQ(pelora::scan_steam_games(files).size(), 6u);
}

TEST_F(SteamScan, MissingUnreadableAndUnlistableFolders) {
  EXPECT_TRUE(pelora::scan_steam_games(files).empty());  // no variables at all
  files.variables = {{"ProgramFiles(x86)", (temp.path / "nothing").string()}, {"ProgramFiles", plain.string()}};
  EXPECT_TRUE(pelora::scan_steam_games(files).empty());
  // A Steam folder whose steamapps is a file is no Steam folder.
  write_text(plain / "Steam" / "steamapps", "not a folder");
  EXPECT_TRUE(pelora::scan_steam_games(files).empty());

  std::filesystem::remove(plain / "Steam" / "steamapps");
  auto library = temp.path / "library";
  make_library(plain / "Steam", {{"appmanifest_1.acf", manifest("1", "One", "one")},
                                 {"libraryfolders.vdf", "\"path\" \"" + library.string() + "\"\n"}});
  make_library(library, {{"appmanifest_2.acf", manifest("2", "Two", "two")}});
  files.unreadable.insert(plain / "Steam" / "steamapps");
  EXPECT_EQ(ids(), (std::vector<std::string>{"2"}));
  files.unreadable = {plain / "Steam" / "steamapps" / "libraryfolders.vdf"};
  EXPECT_EQ(ids(), (std::vector<std::string>{"1"}));
  write_text(plain / "Steam" / "steamapps" / "libraryfolders.vdf", "\"path\" \"" + library.string() + "\xff\"\n");
  files.unreadable.clear();
  EXPECT_EQ(ids(), (std::vector<std::string>{"1"}));  // not UTF-8: ignored whole
}

TEST_F(SteamScan, AbsoluteInstallFolderReplacesTheLibrary) {
  files.variables = {{"ProgramFiles", plain.string()}};
  make_library(plain / "Steam", {{"appmanifest_1.acf", manifest("1", "Elsewhere", "/opt/games/one")}});
  auto games = pelora::scan_steam_games(files);
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0].install_folder, std::filesystem::path("/opt/games/one"));
}

TEST_F(SteamScan, LinuxSteamFoldersUnderHomeInTheirOrder) {
  files.variables = {{"HOME", temp.path.string()}};
  auto own = temp.path / ".local" / "share" / "Steam";
  auto flatpak = temp.path / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam";
  make_library(own, {{"appmanifest_1.acf", manifest("1", "Native", "native")}});
  make_library(flatpak, {{"appmanifest_2.acf", manifest("2", "Flatpak", "flatpak")},
                         {"libraryfolders.vdf", "\"path\" \"" + (temp.path / "ignored").string() + "\"\n"}});
  make_library(temp.path / "ignored", {{"appmanifest_3.acf", manifest("3", "Ignored", "x")}});
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "2"}));
  auto candidates = pelora::steam_folder_candidates(files);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], temp.path / ".steam" / "steam");
  EXPECT_EQ(candidates[1], own);
  EXPECT_EQ(candidates[2], flatpak);
}

TEST(SteamFiles, FilesOverTheLimitAreNotRead) {
  TemporaryFolder temp;
  write_text(temp.path / "big.vdf", std::string(5000, 'x'));
  auto disk = pelora::standard_steam_library_files();
  EXPECT_FALSE(disk->read_file(temp.path / "big.vdf", 4999));
  EXPECT_EQ(disk->read_file(temp.path / "big.vdf", 5000)->size(), 5000u);
  EXPECT_FALSE(disk->read_file(temp.path / "missing.vdf", 5000));
  EXPECT_FALSE(disk->read_file(temp.path, 5000));  // a folder
}

struct MatchCase {
  const char* path;
  std::optional<std::string> id;
};

TEST(SteamDetect, FirstGameWhoseFolderHoldsThePath) {
  const std::vector<pelora::SteamGame> games = {
      {"1", "Foo", "C:\\Games\\Foo"},
      {"2", "Trailing", "C:\\Games\\Trail\\\\"},
      {"3", "Äpfel", "D:/Spiele/ÄPFEL"},
      {"4", "Linux", "/home/u/.local/share/Steam/steamapps/common/Game"},
      {"5", "Same folder again", "c:\\games\\foo"},
  };
  const MatchCase cases[] = {
      {"C:\\Games\\Foobar\\run.exe", std::nullopt},
      {"c:/games/foo/bin/run.exe", "1"},
      {"C:\\Games\\Foo", std::nullopt},  // the folder itself is not inside it
      {"C:\\Games\\Trail\\run.exe", "2"},
      {"d:\\spiele\\äpfel\\run.exe", "3"},
      {"/home/u/.local/share/Steam/steamapps/common/Game/bin/game", "4"},
      {"/home/u/.local/share/Steam/steamapps/common/GameTwo/game", std::nullopt},
      {"/home/u/.local/share/Steam/steamapps/common/game/\xff/game", "4"},
  };
  for (const auto& c : cases) {
    auto game = pelora::detect_steam_game(c.path, games);
    EXPECT_EQ(game ? std::optional<std::string>(game->application_id) : std::nullopt,
              c.id ? std::optional<std::string>("steam:" + *c.id) : std::nullopt)
        << c.path;
  }
  auto game = pelora::detect_steam_game("C:\\Games\\Foo\\x.exe", games);
  ASSERT_TRUE(game);
  EXPECT_EQ(*game, (pelora::DetectedGame{"steam:1", "Foo", "steam.1"}));
}

}  // namespace
