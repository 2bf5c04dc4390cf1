// Plugins that register under their name and serve no command yet, and the process plugin.
#include "host/plugins/plugins.hpp"

namespace host::plugins {

namespace {
class NamedPlugin final : public Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  bool invoke(const std::string&, Invoke&) override { return false; }

 private:
  std::string name_;
};
// Restarting is how the web client finishes an update it installed itself; exit stays with the
// program's own quit command.
class ProcessPlugin final : public Plugin {
 public:
  std::string name() const override { return "process"; }
  bool invoke(const std::string& command, Invoke& call) override {
    if (command != "restart") return false;
    call.resolve(nullptr);
    call.app().restart();
    return true;
  }
};
}  // namespace

std::unique_ptr<Plugin> clipboard() { return std::make_unique<NamedPlugin>("clipboard-manager"); }
std::unique_ptr<Plugin> process() { return std::make_unique<ProcessPlugin>(); }
std::unique_ptr<Plugin> notification(NotificationOptions) { return std::make_unique<NamedPlugin>("notification"); }
std::unique_ptr<Plugin> autostart(AutostartOptions) { return std::make_unique<NamedPlugin>("autostart"); }

}  // namespace host::plugins
