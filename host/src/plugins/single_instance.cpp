// The single-instance plugin: later launches, which the platform's channel receives on a thread
// of its own, reach the program's callback on the main thread.
#include "app_shared.hpp"
#include "host/log.hpp"
#include "host/plugins/plugins.hpp"

namespace host::plugins {

namespace {

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  ~SingleInstancePlugin() override {
    if (!channel_) return;
    channel_->set_handler({});
    channel_->set_reporter({});
  }

  std::string name() const override { return "single-instance"; }

  Result<void> setup(AppHandle& app, const Json&) override {
    channel_ = app.services().single_instance;
    if (!channel_) return {};
    channel_->set_reporter([](std::string text) { log::warn("single instance: {}", text); });
    std::weak_ptr<AppShared> weak = app.shared();
    channel_->set_handler([weak, callback = callback_](platform::Launch launch, platform::LaunchConfirmation confirmation) {
      auto shared = weak.lock();
      if (!shared) return;
      // Its process hears that the launch is kept from the main thread, as it is carried out: one
      // that never runs there (the loop ends first) goes unconfirmed, and its process says so.
      auto posted = AppHandle(shared).run_on_main_thread([weak, callback, launch = std::move(launch),
                                                          confirmation = std::move(confirmation)] {
        auto alive = weak.lock();
        if (!alive || !callback) return;
        // A process that gave up waiting told its user the launch failed: it must not happen now.
        if (!confirmation.confirm()) {
          log::debug("a second launch gave up waiting before this instance took it");
          return;
        }
        // The program's callback says what the launch brings.
        log::debug("a second launch reached this instance");
        AppHandle handle(alive);
        callback(handle, launch.args, launch.cwd);
      });
      if (!posted) log::debug("a second launch came after the event loop ended: not taken");
    });
    return {};
  }

  bool invoke(const std::string&, Invoke&) override { return false; }

 private:
  SecondInstanceCallback callback_;
  std::shared_ptr<platform::SingleInstance> channel_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace host::plugins
