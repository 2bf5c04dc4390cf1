// Scheme handlers on the Linux desktop: a desktop entry whose MimeType names
// x-scheme-handler/<scheme> and whose Exec starts this executable with the link.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "platform/linux/linux_forms.hpp"

namespace platform::linux_forms {

namespace {

// Exec's quoting: the argument in double quotes with `"`, "`", "$" and "\" escaped, "%" doubled;
// then the entry's own string escape doubles every backslash.
std::string exec_argument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

bool plain_line(const std::string& text) { return text.find_first_of("\n\r") == std::string::npos && !text.empty(); }

bool valid_scheme(const std::string& scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::filesystem::path default_applications_dir() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
    return std::filesystem::path(data) / "applications";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".local/share/applications";
}

class DesktopEntryUrlSchemes final : public UrlSchemes {
 public:
  explicit DesktopEntryUrlSchemes(std::filesystem::path dir) : dir_(std::move(dir)) {}

  Result<void> register_handler(const SchemeHandler& handler) override {
    if (!valid_scheme(handler.scheme)) return Error{"not a scheme: " + handler.scheme};
    if (!plain_line(handler.app_name) || !plain_line(handler.entry_name) ||
        handler.entry_name.find('/') != std::string::npos)
      return Error{"unusable desktop entry name"};
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !plain_line(program.string())) return Error{"this program's path cannot be written in a desktop entry"};

    auto dir = dir_.empty() ? default_applications_dir() : dir_;
    std::filesystem::create_directories(dir, error);
    if (error) return Error{"cannot create " + dir.string() + ": " + error.message()};
    auto name = handler.entry_name.ends_with(".desktop") ? handler.entry_name : handler.entry_name + ".desktop";
    auto target = dir / name;
    // Written beside and renamed into place: a desktop that reads it meanwhile sees one whole entry.
    auto partial = dir / ("." + name + "." + std::to_string(::getpid()));
    {
      std::ofstream out(partial, std::ios::trunc);
      out << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=" << handler.app_name << "\n"
          << "Exec=" << exec_argument(program.string()) << " %u\n"
          << "Terminal=false\n"
          << "NoDisplay=true\n"
          << "MimeType=x-scheme-handler/" << handler.scheme << ";\n";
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

 private:
  std::filesystem::path dir_;
};

}  // namespace

std::shared_ptr<UrlSchemes> desktop_entry_url_schemes(std::filesystem::path applications_dir) {
  return std::make_shared<DesktopEntryUrlSchemes>(std::move(applications_dir));
}

}  // namespace platform::linux_forms
