// No update service is asked yet: the flow keeps the updater window up briefly, then opens the
// main window.
#include "lib/update_flow.hpp"

#include "lib/windows.hpp"

namespace pelora {

namespace {
class UpdaterPlugin final : public host::Plugin {
 public:
  std::string name() const override { return "updater"; }
  bool invoke(const std::string&, host::Invoke&) override { return false; }
};
}  // namespace

host::Result<std::unique_ptr<host::Plugin>> build_updater_plugin() {
  return std::unique_ptr<host::Plugin>(std::make_unique<UpdaterPlugin>());
}

void close_updater_open_main(host::AppHandle& app) {
  if (auto updater = app.get_window("updater")) (void)updater->impl()->destroy();
  (void)create_main_window(app);
}

void run_startup_update(host::AppHandle app, std::shared_ptr<StartupUpdateSkip>) {
  app.runtime().sleep(std::chrono::seconds(3));
  (void)app.run_on_main_thread([app]() mutable { close_updater_open_main(app); });
}

}  // namespace pelora
