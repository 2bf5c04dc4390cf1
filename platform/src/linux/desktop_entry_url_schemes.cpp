// Scheme handlers on the Linux desktop: a desktop entry whose MimeType names
// x-scheme-handler/<scheme> and whose Exec starts this executable with the link.
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "desktop_entry.hpp"
#include "platform/linux/linux_forms.hpp"

namespace platform::linux_forms {

namespace {

// The scheme goes into the MimeType line unescaped, so these characters leave no room for ";" or a
// line break. "web+app" passes; "1app" and the empty string do not.
bool valid_scheme(const std::string& scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::filesystem::path default_applications_dir() {
  // An unset, empty or relative XDG_DATA_HOME falls through to the folder under HOME.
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
    // A slash in the entry name could lead the file out of the applications folder.
    if (!desktop_entry::plain_line(handler.app_name) || !desktop_entry::plain_line(handler.entry_name) ||
        handler.entry_name.find('/') != std::string::npos)
      return Error{"unusable desktop entry name"};
    std::error_code error;
    // The link gives the executable's path as it is now, so a program that is moved has to
    // register again.
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !desktop_entry::plain_line(program.string()))
      return Error{"this program's path cannot be written in a desktop entry"};
    // "demo" and "demo.desktop" both become demo.desktop, and registering under the same name
    // replaces the earlier entry.
    auto name = handler.entry_name.ends_with(".desktop") ? handler.entry_name : handler.entry_name + ".desktop";
    std::ostringstream text;
    // The %u stays outside exec_argument, which would double its percent sign and keep the desktop
    // from putting the link there.
    text << "[Desktop Entry]\nType=Application\nName=" << handler.app_name
         << "\nExec=" << desktop_entry::exec_argument(program.string()) << " %u\nTerminal=false\nNoDisplay=true\n"
         << "MimeType=x-scheme-handler/" << handler.scheme << ";\n";
    // An empty dir_ is resolved at each call, so the environment counts as it is at registration,
    // not at construction.
    return desktop_entry::write_file((dir_.empty() ? default_applications_dir() : dir_) / name, text.str());
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace

std::shared_ptr<UrlSchemes> desktop_entry_url_schemes(std::filesystem::path applications_dir) {
  return std::make_shared<DesktopEntryUrlSchemes>(std::move(applications_dir));
}

}  // namespace platform::linux_forms
