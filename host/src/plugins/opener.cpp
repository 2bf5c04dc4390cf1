// The opener plugin: opens links outside the program, within the URL scope the call carries.
#include "app_shared.hpp"
#include "host/plugins/plugins.hpp"
#include "host/url_scope.hpp"

namespace host::plugins {

namespace {

class OpenerPlugin final : public Plugin {
 public:
  std::string name() const override { return "opener"; }

  bool invoke(const std::string& command, Invoke& call) override {
    if (command == "open_url") {
      call.answer(open_url(call));
      return true;
    }
    return false;
  }

 private:
  static Result<void> open_url(const Invoke& call) {
    auto url = call.arg<std::string>("url");
    if (!url) return url.error();
    auto with = call.optional_arg<std::string>("with");
    if (!with) return with.error();
    const auto& access = call.access();
    if (auto allowed = check_url_scope(access.scope_allow, access.scope_deny, *url, *with); !allowed) return allowed;
    auto app = call.app().shared();
    if (!app || !app->environment.services.opener) return Error{"opening links is not supported on this desktop"};
    return app->environment.services.opener->open_url(*url);
  }
};

}  // namespace

// The page's click handler that the options switch on is not part of this plugin yet.
std::unique_ptr<Plugin> opener(OpenerOptions) { return std::make_unique<OpenerPlugin>(); }

}  // namespace host::plugins
