#pragma once
// Assembly of an application: managed state, plugins, hooks, and the handle every part of the
// program uses to reach windows, events, the runtime and the main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "host/backend.hpp"
#include "host/context.hpp"
#include "host/invoke.hpp"
#include "host/json.hpp"
#include "host/plugin.hpp"
#include "host/resources.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"
#include "host/window.hpp"
#include "platform/services.hpp"

namespace host {

namespace detail {
template <typename T>
struct FlatResult {
  using type = Result<T>;
};
template <typename T>
struct FlatResult<Result<T>> {
  using type = Result<T>;
};
template <typename F>
using MainThreadResult = typename FlatResult<std::invoke_result_t<F&>>::type;
}  // namespace detail

struct AppShared;
class AppHandle;
class WeakAppHandle;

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
  Result<void> run_on_main_thread(Task task) const;
  // Runs `fn` on the main thread and waits at most `timeout` (on the application's clock) for what
  // it returns; a `Result` that `fn` returns comes back as it is. Fails with "the event loop has
  // ended" when the loop is gone or ends before `fn` runs, and with "the main thread did not
  // answer within N ms" when the wait expires; `fn` is then skipped if it has not started yet. The
  // closure owns `fn` and its captures, so it never reaches back into the caller's frame. On the
  // main thread itself `fn` runs at once.
  template <typename F>
  auto run_on_main_thread_with_result(F fn, Duration timeout) const -> detail::MainThreadResult<F>;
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
  // Objects pages hold by id (images they made).
  ResourceTable& resources() const;
  const AppContext& context() const;
  Backend& backend() const;

  // A handle that does not keep the application alive, for handlers the application itself keeps
  // (window, tray and listener callbacks, queued closures).
  WeakAppHandle downgrade() const;
  // A tray icon that lives as long as the application.
  Result<void> create_tray(TraySpec spec) const;
  // Whether the desktop shows the tray icon made with this id (a tray has embedded it); false
  // for an id no tray was made with. Main thread.
  bool tray_embedded(const std::string& id) const;

  bool valid() const { return shared_ != nullptr; }
  // The framework's own core; program code holds an AppHandle or a WeakAppHandle instead.
  std::shared_ptr<AppShared> shared() const { return shared_; }

 private:
  std::shared_ptr<void> find_state(std::type_index type) const;
  bool add_state(std::type_index type, std::shared_ptr<void> value) const;
  Result<void> eval_in(const std::string& label, std::string script) const;
  std::shared_ptr<AppShared> shared_;
};

class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  // The application while it lives; none once it is gone.
  std::optional<AppHandle> upgrade() const {
    if (auto shared = shared_.lock()) return AppHandle(std::move(shared));
    return std::nullopt;
  }

 private:
  friend class AppHandle;
  explicit WeakAppHandle(std::weak_ptr<AppShared> shared) : shared_(std::move(shared)) {}
  std::weak_ptr<AppShared> shared_;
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

namespace detail {

// Where the main thread leaves its answer for a waiting thread.
template <typename R>
struct MainThreadReply {
  enum class Phase { queued, running, abandoned };
  std::mutex mutex;
  Phase phase = Phase::queued;
  std::optional<R> value;
  std::stop_source answered;

  void answer(R result) {
    {
      std::lock_guard lock(mutex);
      if (value) return;
      value.emplace(std::move(result));
    }
    answered.request_stop();
  }
};

template <typename F, typename R>
class MainThreadCall {
 public:
  MainThreadCall(std::shared_ptr<MainThreadReply<R>> reply, F fn) : reply_(std::move(reply)), fn_(std::move(fn)) {}
  MainThreadCall(MainThreadCall&&) noexcept = default;
  MainThreadCall& operator=(MainThreadCall&&) = delete;
  ~MainThreadCall() {
    // Dropped unrun: the loop ended with this still queued.
    if (reply_) reply_->answer(R(Error{"the event loop has ended"}));
  }

  void operator()() {
    auto reply = std::move(reply_);
    {
      std::lock_guard lock(reply->mutex);
      if (reply->phase == MainThreadReply<R>::Phase::abandoned) return;
      reply->phase = MainThreadReply<R>::Phase::running;
    }
    reply->answer(invoke());
  }

 private:
  R invoke() {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        fn_();
        return R();
      } else {
        return R(fn_());
      }
    } catch (const std::exception& e) {
      return R(Error{std::string("task panicked: ") + e.what()});
    } catch (...) {
      return R(Error{"task panicked"});
    }
  }

  std::shared_ptr<MainThreadReply<R>> reply_;
  F fn_;
};

std::string main_thread_timeout_text(Duration timeout);

}  // namespace detail

template <typename F>
auto AppHandle::run_on_main_thread_with_result(F fn, Duration timeout) const -> detail::MainThreadResult<F> {
  using R = detail::MainThreadResult<F>;
  auto reply = std::make_shared<detail::MainThreadReply<R>>();
  detail::MainThreadCall<F, R> call(reply, std::move(fn));
  if (on_main_thread()) {
    call();
    return std::move(*reply->value);
  }
  auto posted = run_on_main_thread(std::move(call));
  if (!posted) return posted.error();
  runtime().clock().sleep_for(timeout, reply->answered.get_token());
  std::lock_guard lock(reply->mutex);
  if (reply->value) return std::move(*reply->value);
  if (reply->phase == detail::MainThreadReply<R>::Phase::queued) reply->phase = detail::MainThreadReply<R>::Phase::abandoned;
  return Error{detail::main_thread_timeout_text(timeout)};
}

// The script that delivers an event to a page's listeners.
std::string event_dispatch_script(const std::string& event, const Json& payload);
std::string event_dispatch_script_for_text(const std::string& event, const std::string& payload_json);

}  // namespace host
