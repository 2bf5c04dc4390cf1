// Folder listings through the file-system seam: a step the system cannot read is an unreadable
// entry and the listing goes on past it; the real form over a real folder.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/file_system.hpp"
#include "platform/random.hpp"

namespace {

namespace fs = std::filesystem;

// A folder of the entries a, b, c and d; the step to the entry at `failing` (4: the step that
// finds the end) fails in the first `passes` passes.
struct ScriptedFolder {
  std::size_t failing = 99;
  std::size_t passes = 0;
  std::size_t opens_that_fail_after = 99;
  std::size_t opened = 0;

  platform::Result<platform::FolderPass> open() {
    if (opened++ >= opens_that_fail_after) return platform::Error{"cannot open again"};
    return platform::FolderPass([this, at = std::size_t{0}](std::error_code& error) mutable -> std::optional<fs::path> {
      if (at == failing && passes > 0) {
        --passes;
        error = std::make_error_code(std::errc::io_error);
        return std::nullopt;
      }
      if (at == 4) return std::nullopt;
      return fs::path(std::string(1, static_cast<char>('a' + at++)));
    });
  }
};

std::string listed(ScriptedFolder folder) {
  auto entries = platform::list_folder_passes([&] { return folder.open(); });
  if (!entries) return "error: " + entries.message();
  std::string out;
  for (const auto& entry : *entries) out += entry ? entry->string() : "?";
  return out;
}

TEST(FolderListing, AStepThatFailsIsAnUnreadableEntryAndTheListingGoesOn) {
  struct Case {
    const char* what;
    ScriptedFolder folder;
    const char* entries;
  } cases[] = {
      {"nothing fails", {}, "abcd"},
      {"the step to c fails once", {2, 1}, "ab?cd"},
      {"the first step fails once", {0, 1}, "?abcd"},
      {"the step to the end fails once", {4, 1}, "abcd?"},
      {"the step to c fails in every pass", {2, 9}, "ab?"},
      {"the folder cannot be opened again", {2, 1, 1}, "ab?"},
      {"the folder cannot be opened", {99, 0, 0}, "error: cannot open again"},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.folder), c.entries) << c.what;
}

TEST(FolderListing, TheStandardFormGoesOnPastAnItemItCannotRead) {
  auto folder = fs::temp_directory_path() / ("pelora-listing-" + platform::uuid_v4());
  fs::create_directories(folder / "b-folder");
  std::ofstream(folder / "a-file") << "a";
  std::ofstream(folder / "d-file") << "d";
  // A link to nothing: its kind is known, its time is not.
  fs::create_symlink(folder / "nowhere", folder / "c-dangling");

  auto entries = platform::standard_file_system()->list(folder);
  ASSERT_TRUE(entries.ok()) << entries.message();
  std::map<std::string, std::pair<bool, bool>> seen;  // readable, folder
  for (const auto& entry : *entries) seen[entry.path.filename().string()] = {entry.readable, entry.is_folder};
  EXPECT_EQ(seen, (std::map<std::string, std::pair<bool, bool>>{
                      {"a-file", {true, false}},
                      {"b-folder", {true, true}},
                      {"c-dangling", {false, false}},
                      {"d-file", {true, false}},
                  }));
  EXPECT_FALSE(platform::standard_file_system()->list(folder / "missing").ok());
  fs::remove_all(folder);
}

}  // namespace
