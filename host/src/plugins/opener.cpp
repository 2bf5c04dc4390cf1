// The opener plugin: opens links outside the program, within the URL scope the call carries, and
// shows files in their folder.
#include "app_shared.hpp"
#include "host/log.hpp"
#include "host/plugins/plugins.hpp"
#include "host/url_scope.hpp"

namespace host::plugins {

namespace {

class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(OpenerOptions options) : options_(options) {}
  std::string name() const override { return "opener"; }

  bool invoke(const std::string& command, Invoke& call) override {
    if (command == "open_url") {
      call.answer(open_url(call));
      return true;
    }
    if (command == "reveal_item_in_dir") {
      reveal_item_in_dir(call);
      return true;
    }
    return false;
  }

  std::optional<std::string> page_script() const override {
    if (!options_.open_js_links_on_click) return std::nullopt;
    return opener_page_script();
  }

 private:
  static Result<void> open_url(const Invoke& call) {
    auto url = call.arg<std::string>("url");
    if (!url) return url.error();
    auto with = call.optional_arg<std::string>("with");
    if (!with) return with.error();
    const auto& access = call.access();
    if (auto allowed = check_url_scope(access.scope_allow, access.scope_deny, *url, *with); !allowed) return allowed;
    const auto& opener = call.app().services().opener;
    if (!opener) return Error{"opening links is not supported on this desktop"};
    return opener->open_url(*url);
  }

  static void reveal_item_in_dir(const Invoke& call) {
    auto paths = call.arg<std::vector<std::string>>("paths");
    if (!paths) return call.reject(paths.message());
    if (paths->empty()) return call.reject("no path to show");
    // The system would read such a path only up to its NUL: another file than the one named.
    for (const auto& path : *paths)
      if (path.find('\0') != std::string::npos) return call.reject("a path to show holds a NUL character");
    const auto opener = call.app().services().opener;
    if (!opener) return call.reject("showing files is not supported on this desktop");
    // The file manager may take its time to answer: the main thread does not wait for it.
    (void)call.app().runtime().spawn_blocking([call, opener, paths = std::move(*paths)] {
      for (const auto& path : paths) {
        auto shown = opener->reveal_item_in_dir(path);
        if (!shown) return call.reject(shown.message());
      }
      call.resolve(nullptr);
    });
  }

  OpenerOptions options_;
};

}  // namespace

std::unique_ptr<Plugin> opener(OpenerOptions options) { return std::make_unique<OpenerPlugin>(options); }

}  // namespace host::plugins
