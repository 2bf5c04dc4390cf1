#pragma once
// The share outbox: each shared file is written into a folder of its own, named by a random
// UUID, inside "share-outbox" of the application's local data folder. Each new share first
// removes share folders a day old or older, and refuses to go on while too many recent ones
// remain.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "host/clock.hpp"
#include "host/result.hpp"
#include "platform/file_system.hpp"
#include "platform/share_sheet.hpp"

namespace pelora::desktop_share {

inline constexpr std::int64_t SHARE_OUTBOX_MAX_AGE_SECS = 86'400;
inline constexpr std::size_t SHARE_OUTBOX_MAX_FOLDERS = 31;
inline constexpr const char* share_outbox_folder_name = "share-outbox";
inline constexpr const char* share_failed = "share_failed";

struct PreparedShare {
  platform::ShareItem item;
  std::string file_name;  // also the sheet's title
};

// What a preparation works with; tests give their own.
struct ShareOutboxSystem {
  platform::FileSystem& file_system;
  platform::ShareSheet& share_sheet;
  host::SystemTime now;
};

// A share folder's name: 32 hexadecimal digits, or groups of 8-4-4-4-12 joined by hyphens, bare,
// in braces or after "urn:uuid:"; digits of either case.
bool is_uuid_name(std::string_view name);

// One step of the clean-up: the count of share folders that remain, with `item` counted in.
std::size_t prune_share_outbox_entry(const ShareOutboxSystem& system, std::size_t count,
                                     const platform::FolderEntry& item);

// Blocks (file I/O and the item); "share_failed" on every failure, and then nothing new is left
// behind but what a failed removal leaves. `file_name` is already sanitised.
host::Result<PreparedShare> prepare_share_file(const ShareOutboxSystem& system, const std::filesystem::path& outbox,
                                               const std::string& file_name, std::span<const std::uint8_t> bytes);

}  // namespace pelora::desktop_share
