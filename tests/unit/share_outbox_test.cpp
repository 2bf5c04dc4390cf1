// The share outbox over the file-system seam, with the time of the preparation given: clean-up
// by age, the folder limit, what is never touched, and every failure leaving nothing behind.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop_share/share_outbox.hpp"
#include "platform/random.hpp"
#include "platform/sim/sim_file_system.hpp"
#include "platform/sim/sim_share_sheet.hpp"

namespace {

using namespace pelora::desktop_share;
using namespace std::chrono_literals;
using Operation = platform::sim::SimFileSystem::Operation;

struct ShareOutbox : ::testing::Test {
  std::filesystem::path root = std::filesystem::temp_directory_path() / ("pelora-outbox-" + platform::uuid_v4());
  std::filesystem::path outbox = root / "app" / "share-outbox";
  platform::sim::SimFileSystem file_system;
  platform::sim::SimShareSheet sheet;
  // The share folders the preparation makes carry the real time.
  host::SystemTime now = std::chrono::system_clock::now();
  std::vector<std::uint8_t> bytes = {'h', 'i'};

  void TearDown() override { std::filesystem::remove_all(root); }

  ShareOutboxSystem system() { return {file_system, sheet, now}; }
  host::Result<PreparedShare> prepare(const std::string& name = "report.pdf") {
    return prepare_share_file(system(), outbox, name, bytes);
  }

  // A share folder whose last write lies `age` before now.
  std::filesystem::path share_folder(host::Duration age, std::string name = platform::uuid_v4()) {
    auto folder = outbox / name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "old.bin") << "x";
    auto when = std::chrono::time_point_cast<std::chrono::system_clock::duration>(now - age);
    std::filesystem::last_write_time(folder, std::chrono::file_clock::from_sys(when));
    return folder;
  }
  std::size_t folders() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(outbox)) count += entry.is_directory();
    return count;
  }
};

TEST_F(ShareOutbox, WritesTheFileIntoAFolderOfItsOwn) {
  auto first = prepare();
  auto second = prepare();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->file_name, "report.pdf");
  EXPECT_EQ(first->item.file.filename(), "report.pdf");
  EXPECT_EQ(first->item.file.parent_path().parent_path(), outbox);
  EXPECT_TRUE(is_uuid_name(first->item.file.parent_path().filename().string()));
  EXPECT_NE(first->item.file, second->item.file) << "two shares of one name collide";
  std::ifstream in(first->item.file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "hi");
}

TEST_F(ShareOutbox, OldFoldersGoAndTooManyRecentOnesRefuse) {
  auto aged = share_folder(86'400s);
  auto almost = share_folder(86'400s - 100ms);
  auto future = share_folder(-3600s);
  for (int i = 0; i < 29; ++i) share_folder(10s);
  // 31 remain after the clean-up: this share makes the 32nd, the next is refused.
  ASSERT_TRUE(prepare().ok());
  EXPECT_FALSE(std::filesystem::exists(aged));
  EXPECT_TRUE(std::filesystem::exists(almost));
  EXPECT_TRUE(std::filesystem::exists(future));
  EXPECT_EQ(folders(), 32u);
  auto refused = prepare();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "share_failed");
  EXPECT_EQ(folders(), 32u) << "a refused share created something";
  // Once one has aged, the next share goes through.
  now += 101ms;
  EXPECT_TRUE(prepare().ok());
  EXPECT_FALSE(std::filesystem::exists(almost));
}

TEST_F(ShareOutbox, OnlyFoldersNamedByUuidsAreTouchedOrCounted) {
  // Named like the program's own folders in other spellings: treated as its own.
  auto upper = share_folder(2 * 86'400s, "6F1C7A52-9D0E-4C1B-8A55-2B1E4D5F9A10");
  auto bare = share_folder(2 * 86'400s, "6f1c7a529d0e4c1b8a552b1e4d5f9a10");
  auto braces = share_folder(2 * 86'400s, "{6f1c7a52-9d0e-4c1b-8a55-2b1e4d5f9a10}");
  // Never touched: another name, a file named like a UUID, a link to a folder named like one.
  auto other = share_folder(2 * 86'400s, "not-a-uuid");
  std::ofstream(outbox / platform::uuid_v4()) << "file";
  auto elsewhere = root / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep.txt") << "keep";
  auto link = outbox / platform::uuid_v4();
  std::filesystem::create_directory_symlink(elsewhere, link);
  auto old = std::chrono::time_point_cast<std::chrono::system_clock::duration>(now - 2 * 86'400s);
  std::filesystem::last_write_time(elsewhere, std::chrono::file_clock::from_sys(old));

  ASSERT_TRUE(prepare().ok());
  EXPECT_FALSE(std::filesystem::exists(upper));
  EXPECT_FALSE(std::filesystem::exists(bare));
  EXPECT_FALSE(std::filesystem::exists(braces));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "keep.txt")) << "the clean-up followed a link";

  // Links and other names never count either: 31 of them leave room.
  for (int i = 0; i < 40; ++i) std::filesystem::create_directory_symlink(elsewhere, outbox / platform::uuid_v4());
  EXPECT_TRUE(prepare().ok());
}

TEST_F(ShareOutbox, UuidNames) {
  struct Case {
    const char* name;
    bool uuid;
  } cases[] = {
      {"6f1c7a52-9d0e-4c1b-8a55-2b1e4d5f9a10", true},  {"6F1C7A52-9D0E-4C1B-8A55-2B1E4D5F9A10", true},
      {"6f1c7a529d0e4c1b8a552b1e4d5f9a10", true},      {"{6f1c7a52-9d0e-4c1b-8a55-2b1e4d5f9a10}", true},
      {"urn:uuid:6f1c7a52-9d0e-4c1b-8a55-2b1e4d5f9a10", true},
      {"6f1c7a52-9d0e-4c1b-8a55-2b1e4d5f9a1", false},  {"6f1c7a52-9d0e-4c1b-8a55_2b1e4d5f9a10", false},
      {"{6f1c7a529d0e4c1b8a552b1e4d5f9a10}", false},   {"6g1c7a52-9d0e-4c1b-8a55-2b1e4d5f9a10", false},
      {"{6f1c7a52-9d0e-4c1b-8a55-2b1e4d5f9a10", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid_name(c.name), c.uuid) << c.name;
}

TEST_F(ShareOutbox, UnreadableOrUnremovableItemsOnlyCount) {
  for (int i = 0; i < 32; ++i) share_folder(2 * 86'400s);
  // None can be removed: all 32 count, and the share is refused.
  file_system.fail(Operation::RemoveAll, outbox);
  EXPECT_FALSE(prepare().ok());
  file_system.heal();

  // An outbox that cannot be listed: no clean-up, no limit.
  file_system.fail(Operation::List, outbox);
  EXPECT_TRUE(prepare().ok());
  file_system.heal();

  // An item the listing cannot read is left alone and not counted.
  std::filesystem::remove_all(outbox);
  std::vector<std::filesystem::path> recent;
  for (int i = 0; i < 32; ++i) recent.push_back(share_folder(5s));
  file_system.unreadable_in_listing(recent[0]);
  EXPECT_TRUE(prepare().ok()) << "31 readable folders leave room for one";
}

TEST_F(ShareOutbox, AListingStepThatFailsNeitherEndsTheCleanUpNorTheCount) {
  std::vector<std::filesystem::path> old;
  for (int i = 0; i < 4; ++i) old.push_back(share_folder(2 * 86'400s));
  for (int i = 0; i < 32; ++i) share_folder(5s);
  // The step to an item in the middle of the listing, whichever order the disk gives, fails.
  std::vector<std::filesystem::path> listed;
  for (const auto& entry : std::filesystem::directory_iterator(outbox)) listed.push_back(entry.path());
  file_system.fail_listing_step(listed[listed.size() / 2]);

  // 32 recent folders remain: one more would be too many.
  auto refused = prepare();
  EXPECT_FALSE(refused.ok()) << "the count stopped at the failed step";
  for (const auto& folder : old) EXPECT_FALSE(std::filesystem::exists(folder)) << "an old folder was not reached";
}

TEST_F(ShareOutbox, EveryFailureLeavesNothingNew) {
  struct Case {
    const char* what;
    std::function<void()> fault;
  } cases[] = {
      {"outbox not creatable", [&] { file_system.fail(Operation::CreateFolders); }},
      {"share folder not creatable", [&] { file_system.fail(Operation::CreateNewFolder); }},
      {"file not writable", [&] { file_system.fail(Operation::WriteFile); }},
      {"no item", [&] { sheet.fail_prepare = true; }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(outbox);
    file_system.heal();
    sheet.fail_prepare = false;
    c.fault();
    auto prepared = prepare();
    ASSERT_FALSE(prepared.ok()) << c.what;
    EXPECT_EQ(prepared.message(), "share_failed");
    if (std::filesystem::exists(outbox)) {
      EXPECT_EQ(folders(), 0u) << c.what;
    }
  }
}

}  // namespace
