// The "window" core module: what pages may do with a window (their own, or one named by `label`).
#include "window_module.hpp"

#include "app_shared.hpp"
#include "host/app.hpp"

namespace host {

namespace {

Result<Window> target_window(const Invoke& call) {
  auto label = call.optional_arg<std::string>("label");
  if (!label) return label.error();
  if (!*label) return call.window();
  auto window = call.app().get_window(**label);
  if (!window) return Error{"window not found"};
  return *window;
}

class WindowModule final : public Plugin {
 public:
  std::string name() const override { return "window"; }

  bool invoke(const std::string& command, Invoke& call) override {
    if (command == "get_all_windows") {
      Json labels = Json::array();
      for (const auto& window : call.app().windows()) labels.push_back(window.label());
      call.resolve(labels);
      return true;
    }
    using Operation = Result<void> (Window::*)();
    static const std::pair<const char*, Operation> operations[] = {
        {"show", &Window::show}, {"hide", &Window::hide}, {"close", &Window::close}, {"set_focus", &Window::set_focus}};
    for (const auto& [name, operation] : operations) {
      if (command != name) continue;
      auto window = target_window(call);
      if (!window) call.reject(window.message());
      else call.answer(((*window).*operation)());
      return true;
    }
    if (command == "is_focused") {
      auto window = target_window(call);
      if (!window) call.reject(window.message());
      else call.resolve(call.app().shared()->is_focused(window->label()));
      return true;
    }
    return false;
  }
};

}  // namespace

std::shared_ptr<Plugin> make_window_module() { return std::make_shared<WindowModule>(); }

}  // namespace host
