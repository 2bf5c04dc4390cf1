#include "desktop_share/share_outbox.hpp"

#include <cctype>

#include "lib/utf8_text.hpp"
#include "platform/random.hpp"

namespace pelora::desktop_share {

namespace {
bool hex_digits(std::string_view text) {
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t at : {8u, 13u, 18u, 23u})
    if (text[at] != '-') return false;
  return hex_digits(text.substr(0, 8)) && hex_digits(text.substr(9, 4)) && hex_digits(text.substr(14, 4)) &&
         hex_digits(text.substr(19, 4)) && hex_digits(text.substr(24));
}

std::string name_text(const std::filesystem::path& path) {
  std::string text;
  for (char32_t c : decode_utf8(path.filename().native())) append_utf8(text, c);
  return text;
}
}  // namespace

bool is_uuid_name(std::string_view name) {
  if (name.size() == 32) return hex_digits(name);
  if (name.size() == 38 && name.front() == '{' && name.back() == '}') return hyphenated(name.substr(1, 36));
  if (name.size() == 45 && name.substr(0, 9) == "urn:uuid:") return hyphenated(name.substr(9));
  return hyphenated(name);
}

std::size_t prune_share_outbox_entry(const ShareOutboxSystem& system, std::size_t count,
                                     const platform::FolderEntry& item) {
  // Links and junctions to folders are not folders: neither followed nor removed.
  if (!item.readable || !item.is_folder || !is_uuid_name(name_text(item.path))) return count;
  if (item.last_write > system.now) return count + 1;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(system.now - item.last_write).count();
  if (age < SHARE_OUTBOX_MAX_AGE_SECS) return count + 1;
  return system.file_system.remove_all(item.path) ? count : count + 1;
}

host::Result<PreparedShare> prepare_share_file(const ShareOutboxSystem& system, const std::filesystem::path& outbox,
                                               const std::string& file_name, std::span<const std::uint8_t> bytes) {
  auto& file_system = system.file_system;
  if (!file_system.create_folders(outbox)) return host::Error{share_failed};

  // An outbox that cannot be listed is neither cleaned nor limited.
  if (auto listing = file_system.list(outbox)) {
    std::size_t count = 0;
    for (const auto& item : *listing) count = prune_share_outbox_entry(system, count, item);
    if (count > SHARE_OUTBOX_MAX_FOLDERS) return host::Error{share_failed};
  }

  auto folder = outbox / platform::uuid_v4();
  if (!file_system.create_new_folder(folder)) return host::Error{share_failed};
  auto give_up = [&]() -> host::Result<PreparedShare> {
    (void)file_system.remove_all(folder);
    return host::Error{share_failed};
  };
  auto file = folder / file_name;
  if (!file_system.write_file(file, bytes)) return give_up();
  auto item = system.share_sheet.prepare_item(file);
  if (!item) return give_up();
  return PreparedShare{std::move(*item), file_name};
}

}  // namespace pelora::desktop_share
