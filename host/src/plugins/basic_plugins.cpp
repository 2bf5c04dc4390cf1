// The process plugin.
#include "host/plugins/plugins.hpp"

namespace host::plugins {

namespace {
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

std::unique_ptr<Plugin> process() { return std::make_unique<ProcessPlugin>(); }

}  // namespace host::plugins
