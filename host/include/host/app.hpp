#pragma once
// Assembly of an application: managed state, plugins, hooks, and the handle every part of the
// program uses to reach windows, events, the runtime and the main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "host/backend.hpp"
#include "host/context.hpp"
#include "host/invoke.hpp"
#include "host/json.hpp"
#include "host/plugin.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"
#include "host/window.hpp"
#include "platform/services.hpp"

namespace host {

struct AppShared;
class AppHandle;

using SetupHook = std::function<Result<void>(AppHandle&)>;
using WindowEventHook = std::function<void(Window&, WindowEvent&)>;
using InvokeHandler = std::function<bool(Invoke&)>;
using EventListener = std::function<void(const Json& payload)>;

// Known folders the framework resolves for the program: the system's, and its own under them.
class PathResolver {
 public:
  PathResolver(std::shared_ptr<const platform::KnownFolders> folders, std::string identifier)
      : folders_(std::move(folders)), identifier_(std::move(identifier)) {}
  Result<std::filesystem::path> download_dir() const;
  Result<std::filesystem::path> local_data_dir() const;
  // local_data_dir() / identifier
  Result<std::filesystem::path> app_local_data_dir() const;

 private:
  std::shared_ptr<const platform::KnownFolders> folders_;
  std::string identifier_;
};

// What an application runs on: the desktop backend, the clock, and the operating system's
// facilities (real or simulated) in one services object.
struct Environment {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<Clock> clock;
  platform::Services services;
};

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppShared> shared) : shared_(std::move(shared)) {}

  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
  }
  // Returns false when a state of that type is already managed (the first one stays).
  template <typename T>
  bool manage(std::shared_ptr<T> value) const {
    return add_state(std::type_index(typeid(T)), std::move(value));
  }
  Result<void> register_plugin(std::unique_ptr<Plugin> plugin) const;
  std::shared_ptr<Plugin> plugin(const std::string& name) const;  // the registered plugin, if any

  std::optional<Window> get_window(const std::string& label) const;
  std::vector<Window> windows() const;

  // FIFO onto the main thread; fails once the event loop has ended.
  Result<void> run_on_main_thread(std::function<void()> task) const;
  bool on_main_thread() const;

  // Events to pages (every web view, or one window's) and to native listeners.
  Result<void> emit(const std::string& event, const Json& payload) const;
  Result<void> emit_to(const std::string& label, const std::string& event, const Json& payload) const;
  // The same with a payload already written as JSON text (an `OrderedJson`'s keys keep their
  // order that way).
  Result<void> emit_json_text_to(const std::string& label, const std::string& event,
                                 const std::string& payload_json) const;
  std::uint64_t listen(const std::string& event, EventListener listener) const;
  void unlisten(std::uint64_t id) const;

  void exit(int code) const;
  void restart() const;

  bool is_app_origin(std::string_view url) const;
  // The address a page at `path` of the asset set is loaded from.
  std::string app_url(std::string_view path) const;
  const PathResolver& path() const;
  // The operating system's facilities the application was built with.
  const platform::Services& services() const;
  Runtime& runtime() const;
  const AppContext& context() const;
  Backend& backend() const;

  bool valid() const { return shared_ != nullptr; }
  std::shared_ptr<AppShared> shared() const { return shared_; }

 private:
  std::shared_ptr<void> find_state(std::type_index type) const;
  bool add_state(std::type_index type, std::shared_ptr<void> value) const;
  Result<void> eval_in(const std::string& label, std::string script) const;
  std::shared_ptr<AppShared> shared_;
};

class App {
 public:
  explicit App(std::shared_ptr<AppShared> shared) : shared_(std::move(shared)) {}
  ~App();
  App(App&&) = default;
  App& operator=(App&&) = default;

  // Runs the event loop; returns the exit code. A failed setup hook prints
  // "Failed to setup app: error encountered during setup hook: …" and gives 101.
  int run();
  // Starts without blocking (simulated backend): plugins are set up and the setup hook runs on the
  // calling thread; its failure comes back as the fatal message.
  Result<void> start();
  AppHandle handle() const { return AppHandle(shared_); }

 private:
  std::shared_ptr<AppShared> shared_;
};

class AppBuilder {
 public:
  AppBuilder();
  template <typename T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    states_.emplace_back(std::type_index(typeid(T)), std::move(value));
    return *this;
  }
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_window_event(WindowEventHook hook);
  AppBuilder& invoke_handler(InvokeHandler handler);
  const std::vector<std::string> plugin_names() const;

  Result<App> build(AppContext context, Environment environment);

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  std::vector<WindowEventHook> window_event_hooks_;
  InvokeHandler invoke_handler_;
};

// The script that delivers an event to a page's listeners.
std::string event_dispatch_script(const std::string& event, const Json& payload);
std::string event_dispatch_script_for_text(const std::string& event, const std::string& payload_json);

}  // namespace host
