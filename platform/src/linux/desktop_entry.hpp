#pragma once
// Writing desktop entries: quoting in Exec, and whole files replaced at once.
#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace platform::linux_forms::desktop_entry {

// One argument of Exec: in double quotes with `"`, "`", "$" and "\" escaped and "%" doubled; then
// the entry's own string escape doubles every backslash.
std::string exec_argument(const std::string& argument);
// Non-empty and on one line.
bool plain_line(const std::string& text);
// Written beside the target and renamed into place, so a desktop that reads it sees one whole file.
Result<void> write_file(const std::filesystem::path& target, const std::string& text);

}  // namespace platform::linux_forms::desktop_entry
