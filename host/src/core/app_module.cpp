#include "app_module.hpp"

#include "host/app.hpp"
#include "host/version.hpp"

namespace host {

namespace {

class AppModule final : public Plugin {
 public:
  std::string name() const override { return "app"; }

  bool invoke(const std::string& command, Invoke& call) override {
    auto app = call.app();
    if (command == "name") {
      call.resolve(app.context().package_info.name);
    } else if (command == "version") {
      call.resolve(app.context().package_info.version.to_string());
    } else if (command == "identifier") {
      call.resolve(app.context().config.identifier);
    } else if (command == "framework_version") {
      call.resolve(framework_version);
    } else if (command == "bundle_type") {
      // Only an installer marks the program with the package kind it came in; a program that
      // was not installed from one has none.
      call.resolve(nullptr);
    } else if (command == "supports_multiple_windows") {
      call.resolve(true);
    } else if (command == "register_listener" || command == "remove_listener") {
      // The application's life-cycle events that pages could listen to do not exist on the
      // desktop; the calls succeed so that page code written for other platforms runs on.
      call.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

std::shared_ptr<Plugin> make_app_module() { return std::make_shared<AppModule>(); }

}  // namespace host
