/*
 * Builds the pieces of a desktop entry and puts the finished file on disk. Names are checked with
 * plain_line before they are joined into the text, since a line break in one would start a new
 * line of the entry.
 */
#include "desktop_entry.hpp"

#include <unistd.h>

#include <fstream>

namespace platform::linux_forms::desktop_entry {

std::string exec_argument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // A "$" leaves the first pass as "\$" and this one as "\\$"; a single backslash ends up as four.
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

bool plain_line(const std::string& text) { return !text.empty() && text.find_first_of("\n\r") == std::string::npos; }

Result<void> write_file(const std::filesystem::path& target, const std::string& text) {
  std::error_code error;
  std::filesystem::create_directories(target.parent_path(), error);
  if (error) return Error{"cannot create " + target.parent_path().string() + ": " + error.message()};
  // In the target's own folder, so the rename stays on one filesystem; the process id keeps two
  // processes off the same partial file.
  auto partial = target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()));
  {
    std::ofstream out(partial, std::ios::trunc);
    out << text;
    // Flushing here brings a failed write to light while the old target is still in place.
    if (!out.flush()) {
      std::filesystem::remove(partial, error);
      return Error{"cannot write " + target.string()};
    }
  }
  std::filesystem::rename(partial, target, error);
  if (error) {
    std::filesystem::remove(partial, error);
    return Error{"cannot write " + target.string()};
  }
  return {};
}

}  // namespace platform::linux_forms::desktop_entry
