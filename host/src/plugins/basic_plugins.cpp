// Plugins that register under their name and serve no command yet.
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
}  // namespace

std::unique_ptr<Plugin> clipboard() { return std::make_unique<NamedPlugin>("clipboard-manager"); }
std::unique_ptr<Plugin> process() { return std::make_unique<NamedPlugin>("process"); }
std::unique_ptr<Plugin> notification(NotificationOptions) { return std::make_unique<NamedPlugin>("notification"); }
std::unique_ptr<Plugin> deep_link() { return std::make_unique<NamedPlugin>("deep-link"); }
std::unique_ptr<Plugin> single_instance(SecondInstanceCallback) { return std::make_unique<NamedPlugin>("single-instance"); }
std::unique_ptr<Plugin> autostart(AutostartOptions) { return std::make_unique<NamedPlugin>("autostart"); }

}  // namespace host::plugins
