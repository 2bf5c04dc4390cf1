// Start at log-in on the Linux desktop: an XDG autostart entry "<name>.desktop" in
// $XDG_CONFIG_HOME/autostart (or ~/.config/autostart).
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "desktop_entry.hpp"
#include "platform/linux/linux_forms.hpp"

namespace platform::linux_forms {

namespace {

std::filesystem::path default_autostart_dir() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".config/autostart";
}

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(std::filesystem::path dir) : dir_(std::move(dir)) {}

  Result<bool> is_enabled(const std::string& app_name) override {
    auto path = entry(app_name);
    if (!path) return path.error();
    std::ifstream in(*path);
    if (!in) return false;
    // An entry the desktop is told to skip is off.
    for (std::string line; std::getline(in, line);)
      if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    return true;
  }

  Result<void> enable(const std::string& app_name, const std::vector<std::string>& args) override {
    auto path = entry(app_name);
    if (!path) return path.error();
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return Error{"this program's path cannot be read"};
    std::string exec = desktop_entry::exec_argument(program.string());
    for (const auto& arg : args) {
      if (!desktop_entry::plain_line(arg)) return Error{"an argument cannot be written in the entry"};
      exec += " " + desktop_entry::exec_argument(arg);
    }
    std::ostringstream text;
    text << "[Desktop Entry]\nType=Application\nName=" << app_name << "\nExec=" << exec
         << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return desktop_entry::write_file(*path, text.str());
  }

  Result<void> disable(const std::string& app_name) override {
    auto path = entry(app_name);
    if (!path) return path.error();
    std::error_code error;
    std::filesystem::remove(*path, error);
    if (error) return Error{"cannot remove " + path->string() + ": " + error.message()};
    return {};
  }

 private:
  Result<std::filesystem::path> entry(const std::string& app_name) const {
    if (!desktop_entry::plain_line(app_name) || app_name.find('/') != std::string::npos || app_name.starts_with("."))
      return Error{"unusable application name"};
    return (dir_.empty() ? default_autostart_dir() : dir_) / (app_name + ".desktop");
  }

  std::filesystem::path dir_;
};

}  // namespace

std::shared_ptr<Autostart> xdg_autostart(std::filesystem::path autostart_dir) {
  return std::make_shared<XdgAutostart>(std::move(autostart_dir));
}

}  // namespace platform::linux_forms
