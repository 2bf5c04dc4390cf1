/*
 * Takes the program from its services to its exit code. run_instance makes the services and opens
 * the desktop, run_with has assemble build the application and then runs the event loop, and
 * setup_app registers what needs a live application handle. Start-up failures in run_instance and
 * assemble write to the error stream and become the fatal exit code before the loop is entered.
 */
#include "lib/run.hpp"

#include <string_view>

#include "desktop_capture/capture_session_bodies.hpp"
#include "desktop_capture/desktop_capture_state.hpp"
#include "host/log.hpp"
#include "host/plugins/plugins.hpp"
#include "host/thread.hpp"
#include "lib/deep_links.hpp"
#include "lib/dispatcher.hpp"
#include "lib/startup_update_skip.hpp"
#include "lib/tray.hpp"
#include "lib/update_flow.hpp"
#include "lib/windows.hpp"
#include "pelora/build_settings.hpp"

namespace pelora {

host::AppBuilder make_app_builder(host::updater::UpdaterSettings updater) {
  host::AppBuilder builder;
  builder.manage(std::make_shared<desktop_capture::DesktopCaptureState>());
  builder.plugin(host::plugins::clipboard())
      .plugin(host::plugins::process())
      .plugin(host::plugins::notification({.windows_form = true}))
      .plugin(host::plugins::opener({.open_js_links_on_click = true}))
      .plugin(host::plugins::deep_link())
      .plugin(host::plugins::single_instance(on_second_instance));
  // The settings are kept in the closure until setup runs; setup_app receives a copy of them.
  builder.setup([updater = std::move(updater)](host::AppHandle& app) { return setup_app(app, updater); })
      .on_window_event(on_main_window_event).invoke_handler(invoke_handler);
  return builder;
}

Assembled assemble(StartupOptions options) {
  Assembled out;
  auto builder = make_app_builder(std::move(options.updater));

  const config::EmbeddedAssetTable& assets = config::embedded_assets();
  auto make_context = options.make_context;
  // The stack size is set explicitly, so context creation does not depend on the calling thread's
  // stack. Capturing `assets` by reference holds because this function joins the thread before
  // going on.
  auto spawned = host::spawn_thread("generate-app-context", options.context_stack_size,
                                    [&assets, make_context] { return make_context(assets); });
  if (!spawned) {
    std::fprintf(options.error_stream, "unable to create thread with 8MiB stack: %s\n", spawned.message().c_str());
    out.exit_code = fatal_exit_code;
    return out;
  }
  // Blocks until the context is ready; a failure inside the thread arrives here as an error
  // result, not as a crash of the process.
  auto context = spawned->join();
  if (!context) {
    std::fprintf(options.error_stream, "thread 'generate-app-context' %s\n", context.message().c_str());
    std::fprintf(options.error_stream, "the generated application context panicked during its creation\n");
    out.exit_code = fatal_exit_code;
    return out;
  }

  // Logged before the build, which moves the context away.
  host::log::info("{} {} starting ({})", context->package_info.name, context->package_info.version.to_string(),
                  context->config.identifier);

  auto app = builder.build(std::move(*context), std::move(options.environment));
  if (!app) {
    std::fprintf(options.error_stream, "error while building Pelora desktop: %s\n", app.message().c_str());
    out.exit_code = fatal_exit_code;
    return out;
  }
  out.app.emplace(std::move(*app));
  return out;
}

// The first step to fail ends the setup with its error, and later steps do not run. The startup
// update flow is spawned last, once the tray, the deep links and the updater window exist.
host::Result<void> setup_app(host::AppHandle& app, host::updater::UpdaterSettings updater_settings) {
  if (auto r = app.register_plugin(host::plugins::autostart({.app_name = "Pelora", .args = {}})); !r) return r;

  auto updater = build_updater_plugin(std::move(updater_settings));
  if (!updater) return updater.error();
  if (auto r = app.register_plugin(std::move(*updater)); !r) return r;

  // One object shared by the application's managed state and the update task, so both see the same
  // skip request.
  auto skip = std::make_shared<StartupUpdateSkip>();
  (void)app.manage(skip);

  if (auto r = create_tray(app); !r) return r;
  if (auto r = register_deep_links(app); !r) return r;
  host::log::debug("deep links registered");
  if (auto r = create_updater_window(app); !r) return r;

  // Runs as a task so that setup returns without waiting for the update. The handle is captured by
  // copy, since the reference may not outlive this call.
  app.runtime().spawn([app, skip]() mutable { run_startup_update(app, skip); });
  host::log::info("start-up done; the startup update flow runs");
  return {};
}

int run_with(StartupOptions options) {
  // Read before the options are moved into assemble; it is needed again for the final flush.
  auto error_stream = options.error_stream;
  auto assembled = assemble(std::move(options));
  if (!assembled.app) return assembled.exit_code;
  // The system's quit requests end the program as the tray's Quit does.
  auto quit_signals = assembled.app->handle().services().quit_signals;
  // The services may come without a quit-signal waiter; the program then runs without this
  // handler.
  if (quit_signals) {
    quit_signals->set_handler([app = assembled.app->handle()](std::string_view request) {
      host::log::info("{} received; quitting", request);
      app.exit(0);
    });
  }
  int code = assembled.app->run();
  host::log::info("the event loop ended with exit code {}", code);
  // A capture running at the end is joined here, not left to whoever lets go of the state last.
  if (auto capture = assembled.app->handle().state<desktop_capture::DesktopCaptureState>())
    desktop_capture::stop_active_capture(*capture);
  // The handler holds an application handle. Clearing it lets that go and keeps a late quit
  // request from calling exit after the loop has ended.
  if (quit_signals) quit_signals->set_handler({});
  std::fflush(error_stream);
  return code;
}

int run_instance(platform::LaunchServices launch, const ServicesMaker& make_services, const DesktopOpener& open_desktop,
                 std::FILE* error_stream) {
  // The desktop is opened with these services, so they are made first and moved into the
  // environment only after open_desktop has used them.
  auto services = make_services(std::move(launch));
  auto backend = open_desktop(services);
  if (!backend) {
    std::fprintf(error_stream, "unable to open the desktop: %s\n", backend.message().c_str());
    return fatal_exit_code;
  }
  // The context maker, stack size and updater settings keep their defaults here.
  StartupOptions options;
  options.environment = host::Environment{std::move(*backend), std::make_shared<host::SystemClock>(), std::move(services)};
  options.error_stream = error_stream;
  return run_with(std::move(options));
}

}  // namespace pelora
