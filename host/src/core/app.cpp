#include "host/app.hpp"

#include <cstdio>
#include <optional>
#include <utility>

#include "app_shared.hpp"
#include "core_plugins.hpp"
#include "host/asset_protocol.hpp"
#include "host/call_body.hpp"
#include "host/log.hpp"

namespace host {

namespace {

// Without a configured authority: local pages reach everything, remote pages nothing.
AccessDecision open_decision(const CallRequest& request) {
  AccessDecision decision;
  std::string_view command = request.command;
  if (!request.origin.local) {
    decision.refusal = "Command " + std::string(command) + " not allowed by ACL";
    return decision;
  }
  if (command.starts_with("plugin:")) {
    auto rest = command.substr(7);
    auto bar = rest.find('|');
    decision.route = AccessDecision::Route::Plugin;
    decision.plugin = std::string(rest.substr(0, bar));
    if (bar != std::string_view::npos) {
      auto name = rest.substr(bar + 1);
      decision.command = std::string(name.substr(0, name.find('|')));
    }
    return decision;
  }
  decision.route = AccessDecision::Route::Own;
  decision.command = std::string(command);
  return decision;
}

// The framework's event by which a window's own page learns what happened to the window.
std::optional<std::pair<std::string, Json>> page_event_of(const WindowEvent& event) {
  switch (event.kind) {
    case WindowEvent::Kind::Focused:
      return std::make_pair(std::string(window_focus_event), Json(nullptr));
    case WindowEvent::Kind::Unfocused:
      return std::make_pair(std::string(window_blur_event), Json(nullptr));
    case WindowEvent::Kind::Resized:
      return std::make_pair(std::string(window_resized_event),
                            Json{{"width", event.size.width}, {"height", event.size.height}});
    case WindowEvent::Kind::Moved:
      return std::make_pair(std::string(window_moved_event), Json{{"x", event.position.x}, {"y", event.position.y}});
    case WindowEvent::Kind::CloseRequested:
    case WindowEvent::Kind::Destroyed:
    case WindowEvent::Kind::DocumentReplaced:
      break;
  }
  return std::nullopt;
}

class CoreWindowSink final : public WindowSink {
 public:
  CoreWindowSink(std::weak_ptr<AppShared> app, WindowAttributes attributes, std::shared_ptr<DocumentCounter> documents)
      : app_(std::move(app)), attributes_(std::move(attributes)), documents_(std::move(documents)) {}

  void page_call(PageCall call) override {
    if (auto app = app_.lock()) app->handle_page_call(attributes_.label, std::move(call));
  }
  bool close_requested() override {
    auto app = app_.lock();
    if (!app) return false;
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    app->dispatch_window_event(attributes_.label, event);
    return event.close_prevented();
  }
  void destroyed() override {
    auto app = app_.lock();
    if (!app) return;
    WindowEvent event{WindowEvent::Kind::Destroyed};
    app->dispatch_window_event(attributes_.label, event);
    std::lock_guard lock(app->mutex);
    app->windows.erase(attributes_.label);
    app->documents.erase(attributes_.label);
    app->focused_windows.erase(attributes_.label);
  }
  void window_event(WindowEvent event) override {
    auto app = app_.lock();
    if (!app) return;
    if (event.kind == WindowEvent::Kind::Focused || event.kind == WindowEvent::Kind::Unfocused) {
      std::lock_guard lock(app->mutex);
      if (event.kind == WindowEvent::Kind::Focused) app->focused_windows.insert(attributes_.label);
      else app->focused_windows.erase(attributes_.label);
    }
    app->dispatch_window_event(attributes_.label, event);
    if (auto page_event = page_event_of(event))
      (void)AppHandle(app).emit_to(attributes_.label, page_event->first, page_event->second);
  }
  void page_load(const PageLoad& load) override {
    if (load.event == PageLoadEvent::Started) ++*documents_;
    if (!attributes_.on_page_load) return;
    if (auto window = current()) attributes_.on_page_load(*window, load);
  }
  NewWindowResponse new_window(const NewWindowRequest& request) override {
    if (!attributes_.on_new_window) return NewWindowResponse::deny();
    return attributes_.on_new_window(request);
  }
  bool navigation(const std::string& url) override {
    return attributes_.on_navigation ? attributes_.on_navigation(url) : true;
  }
  void document_title_changed(const std::string& title) override {
    if (!attributes_.on_document_title_changed) return;
    if (auto window = current()) attributes_.on_document_title_changed(*window, title);
  }
  bool download_requested(DownloadRequest& request) override {
    return attributes_.on_download_requested ? attributes_.on_download_requested(request) : true;
  }
  void download_finished(const DownloadFinished& finished) override {
    if (attributes_.on_download_finished) attributes_.on_download_finished(finished);
  }

 private:
  std::optional<Window> current() const {
    auto app = app_.lock();
    if (!app) return std::nullopt;
    return AppHandle(app).get_window(attributes_.label);
  }

  std::weak_ptr<AppShared> app_;
  WindowAttributes attributes_;
  std::shared_ptr<DocumentCounter> documents_;
};

}  // namespace

std::string event_dispatch_script(const std::string& event, const Json& payload) {
  return event_dispatch_script_for_text(event, payload.dump());
}

std::string event_dispatch_script_for_text(const std::string& event, const std::string& payload_json) {
  return "window.__PELORA_IPC__?.dispatchEvent?.(" + Json(event).dump() + "," + payload_json + ");";
}

// ---- AppShared ----

bool AppShared::is_focused(const std::string& label) const {
  std::lock_guard lock(mutex);
  return focused_windows.count(label) > 0;
}

std::shared_ptr<Plugin> AppShared::find_plugin(const std::string& name) const {
  std::lock_guard lock(mutex);
  for (const auto& plugin : plugins)
    if (plugin->name() == name) return plugin;
  return nullptr;
}

Result<void> AppShared::add_plugin(std::shared_ptr<Plugin> plugin) {
  if (find_plugin(plugin->name())) return Error{"plugin " + plugin->name() + " is already registered"};
  const auto& configs = context.config.plugins;
  auto config = configs.find(plugin->name());
  AppHandle handle(shared_from_this());
  auto setup_result = plugin->setup(handle, config == configs.end() ? Json() : config->second);
  if (!setup_result) return Error{"failed to initialize plugin `" + plugin->name() + "`: " + setup_result.message()};
  std::lock_guard lock(mutex);
  plugins.push_back(std::move(plugin));
  return {};
}

void AppShared::handle_page_call(const std::string& label, PageCall call) {
  AppHandle handle(shared_from_this());
  if (!handle.get_window(label)) {
    call.respond(false, Json("window not found"));
    return;
  }
  CallRequest request{call.command, label, label, CallOrigin{handle.is_app_origin(call.page_url), call.page_url}};
  AccessDecision decision = context.authority ? context.authority->decide(request) : open_decision(request);

  if (decision.route == AccessDecision::Route::Refused) {
    call.respond(false, Json(decision.refusal));
    return;
  }
  auto* unread = std::get_if<std::shared_ptr<RequestBody>>(&call.body);
  if (!unread) {
    std::variant<Json, Bytes> body;
    if (auto* json = std::get_if<Json>(&call.body)) body = std::move(*json);
    else body = std::move(std::get<Bytes>(call.body));
    route_page_call(label, std::move(call), std::move(body), std::move(decision));
    return;
  }
  // Only an allowed call's body is read, and no more of it than its kind may hold.
  auto reader = std::move(*unread);
  bool json = is_json_content_type(find_header(call.headers, "Content-Type"));
  if (auto refusal = refuse_by_declared_length(call.command, json, find_header(call.headers, "Content-Length"))) {
    call.respond(false, Json(refusal->message));
    return;
  }
  auto pending = std::make_shared<PageCall>(std::move(call));
  auto allowed = std::make_shared<AccessDecision>(std::move(decision));
  reader->read(call_body_read_limit(json), [weak = weak_from_this(), label, pending, allowed, json](Result<Bytes> read) {
    auto app = weak.lock();
    if (!app) {
      pending->respond(false, Json("window not found"));
      return;
    }
    if (!read) {
      pending->respond(false, Json("the call's body could not be read: " + read.message()));
      return;
    }
    auto body = decode_call_body(pending->command, json, std::move(read.value()));
    if (!body) {
      pending->respond(false, Json(body.message()));
      return;
    }
    app->route_page_call(label, std::move(*pending), std::move(body.value()), std::move(*allowed));
  });
}

void AppShared::route_page_call(const std::string& label, PageCall call, std::variant<Json, Bytes> body,
                                AccessDecision decision) {
  auto window = AppHandle(shared_from_this()).get_window(label);
  if (!window) {
    call.respond(false, Json("window not found"));
    return;
  }
  auto route = decision.route;
  auto plugin_name = decision.plugin;
  auto command = decision.command;
  Invoke invoke(call.command, std::move(body), std::move(call.headers), *window, std::move(call.respond),
                std::move(decision));
  if (route == AccessDecision::Route::Own) {
    if (!invoke_handler || !invoke_handler(invoke)) invoke.reject("Command " + command + " not found");
    return;
  }
  auto plugin = find_plugin(plugin_name);
  if (!plugin || !plugin->invoke(command, invoke)) invoke.reject("Command " + command + " not found");
}

void AppShared::dispatch_window_event(const std::string& label, WindowEvent& event) {
  auto window = AppHandle(shared_from_this()).get_window(label);
  if (!window) return;
  for (auto& hook : window_event_hooks) hook(*window, event);
}

std::vector<std::string> AppShared::init_scripts() const {
  std::vector<std::string> scripts;
  scripts.push_back(
      "(function(){var ipc=window.__PELORA_IPC__=window.__PELORA_IPC__||{};"
      "var listeners=ipc.listeners=ipc.listeners||{};"
      "ipc.addEventListener=function(name,fn){(listeners[name]=listeners[name]||[]).push(fn);};"
      "ipc.removeEventListener=function(name,fn){var l=listeners[name]||[];var i=l.indexOf(fn);if(i>=0)l.splice(i,1);};"
      "ipc.dispatchEvent=function(name,payload){(listeners[name]||[]).slice().forEach(function(fn){"
      "try{fn({event:name,payload:payload});}catch(e){console.error(e);}});};"
      // Channel messages have a path of their own: an event emitted by some page cannot pose as one.
      "var channels=new Map();"
      "ipc.addChannelListener=function(id,fn){channels.set(id,fn);};"
      "ipc.removeChannelListener=function(id){channels.delete(id);};"
      "ipc.dispatchChannel=function(id,message){var fn=channels.get(id);"
      "if(fn){try{fn(message);}catch(e){console.error(e);}}};})();");
  if (context.config.with_global_api)
    scripts.insert(scripts.end(), context.global_api_scripts.begin(), context.global_api_scripts.end());
  std::lock_guard lock(mutex);
  for (const auto& plugin : plugins)
    if (auto script = plugin->page_script()) scripts.push_back(*script);
  return scripts;
}

Result<Window> AppShared::create_window(WindowAttributes attributes) {
  auto& backend = *environment.backend;
  if (!backend.is_main_thread()) return Error{"windows must be created on the main thread"};
  {
    std::lock_guard lock(mutex);
    if (windows.count(attributes.label)) return Error{"a window with the label `" + attributes.label + "` already exists"};
  }
  if (!attributes.icon && context.default_window_icon) attributes.icon = context.default_window_icon;
  BackendWindowSpec spec;
  spec.start_url = attributes.url.kind == WebviewUrl::Kind::App ? AppHandle(shared_from_this()).app_url(attributes.url.value)
                                                               : attributes.url.value;
  spec.init_scripts.push_back(backend.bridge_script());
  for (auto& script : init_scripts()) spec.init_scripts.push_back(std::move(script));
  auto document_counter = std::make_shared<DocumentCounter>(0);
  spec.sink = std::make_shared<CoreWindowSink>(weak_from_this(), attributes, document_counter);
  spec.attributes = std::move(attributes);
  auto label = spec.attributes.label;
  auto url = spec.start_url;
  auto created = backend.create_window(std::move(spec));
  if (!created) {
    log::warn("window {} could not be opened: {}", label, created.message());
    return created.error();
  }
  log::info("window {} opened at {}", label, url);
  {
    std::lock_guard lock(mutex);
    windows[label] = *created;
    documents[label] = std::move(document_counter);
  }
  return Window(*created, shared_from_this());
}

Result<void> AppShared::on_loop_started() {
  std::vector<std::unique_ptr<Plugin>> initial;
  {
    std::lock_guard lock(mutex);
    initial.swap(pending_plugins);
  }
  for (auto& plugin : initial) {
    auto added = add_plugin(std::shared_ptr<Plugin>(std::move(plugin)));
    if (!added) return Error{"Failed to setup app: " + added.message()};
  }
  if (setup) {
    AppHandle handle(shared_from_this());
    auto result = setup(handle);
    if (!result) return Error{"Failed to setup app: error encountered during setup hook: " + result.message()};
  }
  return {};
}

// ---- AppHandle ----

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->states.find(type);
  return it == shared_->states.end() ? nullptr : it->second;
}

bool AppHandle::add_state(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->states.emplace(type, std::move(value)).second;
}

Result<void> AppHandle::register_plugin(std::unique_ptr<Plugin> plugin) const {
  return shared_->add_plugin(std::shared_ptr<Plugin>(std::move(plugin)));
}

std::shared_ptr<Plugin> AppHandle::plugin(const std::string& name) const { return shared_->find_plugin(name); }

std::optional<Window> AppHandle::get_window(const std::string& label) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->windows.find(label);
  if (it == shared_->windows.end() || !it->second->alive()) return std::nullopt;
  return Window(it->second, shared_);
}

std::vector<Window> AppHandle::windows() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<Window> out;
  for (const auto& [label, impl] : shared_->windows)
    if (impl->alive()) out.emplace_back(impl, shared_);
  return out;
}

Result<void> AppHandle::run_on_main_thread(Task task) const {
  if (shared_->loop_ended.load() || !shared_->environment.backend->post(std::move(task)))
    return Error{"the event loop has ended"};
  return {};
}

namespace detail {
std::string main_thread_timeout_text(Duration timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return "the main thread did not answer within " + std::to_string(ms) + " ms";
}
}  // namespace detail

WeakAppHandle AppHandle::downgrade() const { return WeakAppHandle(shared_); }

Result<void> AppHandle::create_tray(TraySpec spec) const {
  auto id = spec.id;
  // The backend keeps the trays it made for as long as its loop runs.
  auto tray = shared_->environment.backend->create_tray(std::move(spec));
  if (!tray) return tray.error();
  std::lock_guard lock(shared_->mutex);
  shared_->trays[id] = *tray;
  return {};
}

bool AppHandle::tray_embedded(const std::string& id) const {
  std::shared_ptr<TrayImpl> tray;
  {
    std::lock_guard lock(shared_->mutex);
    if (auto found = shared_->trays.find(id); found != shared_->trays.end()) tray = found->second.lock();
  }
  return tray && tray->embedded();
}

bool AppHandle::on_main_thread() const { return shared_->environment.backend->is_main_thread(); }

Result<void> AppHandle::emit(const std::string& event, const Json& payload) const {
  auto script = event_dispatch_script(event, payload);
  std::vector<std::pair<std::string, EventListener>> natives;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [id, entry] : shared_->listeners)
      if (entry.first == event) natives.push_back(entry);
  }
  for (auto& [name, listener] : natives) listener(payload);
  auto deliver = [shared = shared_, script] {
    for (auto& window : AppHandle(shared).windows()) (void)window.eval(script);
  };
  if (on_main_thread()) {
    deliver();
    return {};
  }
  return run_on_main_thread(deliver);
}

Result<void> AppHandle::emit_to(const std::string& label, const std::string& event, const Json& payload) const {
  return eval_in(label, event_dispatch_script(event, payload));
}

Result<void> AppHandle::emit_json_text_to(const std::string& label, const std::string& event,
                                          const std::string& payload_json) const {
  return eval_in(label, event_dispatch_script_for_text(event, payload_json));
}

Result<void> AppHandle::eval_in(const std::string& label, std::string script) const {
  auto deliver = [shared = shared_, label, script = std::move(script)]() -> Result<void> {
    auto window = AppHandle(shared).get_window(label);
    if (!window) return Error{"window not found"};
    return window->eval(script);
  };
  if (on_main_thread()) return deliver();
  return run_on_main_thread([deliver] { (void)deliver(); });
}

std::uint64_t AppHandle::listen(const std::string& event, EventListener listener) const {
  std::lock_guard lock(shared_->mutex);
  auto id = shared_->next_listener++;
  shared_->listeners.emplace(id, std::make_pair(event, std::move(listener)));
  return id;
}

void AppHandle::unlisten(std::uint64_t id) const {
  std::lock_guard lock(shared_->mutex);
  shared_->listeners.erase(id);
}

void AppHandle::exit(int code) const { shared_->environment.backend->quit(code); }

void AppHandle::restart() const {
  const auto& restarter = shared_->environment.services.restarter;
  if (!restarter) {
    log::warn("restart asked for, but this desktop cannot restart the program");
    return;
  }
  log::info("restarting the program");
  // The new start must find the instance free, or it would hand itself over to this one and end.
  if (const auto& instance = shared_->environment.services.single_instance) instance->release();
  if (auto restarted = restarter->restart(); !restarted)
    log::error("{}; later launches start instances of their own", restarted.message());
}

bool AppHandle::is_app_origin(std::string_view url) const {
  auto parsed = parse_url(url);
  return parsed && same_origin(*parsed, shared_->environment.backend->app_origin());
}

std::string AppHandle::app_url(std::string_view path) const {
  auto origin = shared_->environment.backend->app_origin();
  std::string url = origin.scheme + "://" + origin.host;
  if (origin.port >= 0 && !((origin.scheme == "http" && origin.port == 80) || (origin.scheme == "https" && origin.port == 443)))
    url += ":" + std::to_string(origin.port);
  if (!path.starts_with("/")) url += "/";
  url += path;
  return url;
}

const PathResolver& AppHandle::path() const { return *shared_->paths; }
const platform::Services& AppHandle::services() const { return shared_->environment.services; }
Runtime& AppHandle::runtime() const { return *shared_->runtime; }
ResourceTable& AppHandle::resources() const { return shared_->resources; }
const AppContext& AppHandle::context() const { return shared_->context; }
Backend& AppHandle::backend() const { return *shared_->environment.backend; }

Result<std::filesystem::path> PathResolver::download_dir() const {
  if (!folders_) return Error{"unknown path"};
  return folders_->download_dir();
}

Result<std::filesystem::path> PathResolver::local_data_dir() const {
  if (!folders_) return Error{"unknown path"};
  return folders_->local_data_dir();
}

Result<std::filesystem::path> PathResolver::app_local_data_dir() const {
  auto base = local_data_dir();
  if (!base) return base.error();
  return *base / identifier_;
}

// ---- App ----

App::~App() {
  if (!shared_) return;
  // Tasks woken by the shutdown must not post to a loop nobody runs any more: a queued closure
  // holding the application would keep it and its backend alive for ever.
  shared_->loop_ended.store(true);
  if (shared_->runtime) shared_->runtime->shutdown();
}

int App::run() {
  auto& backend = *shared_->environment.backend;
  bool setup_failed = false;
  int code = backend.run([this, &backend, &setup_failed] {
    auto started = shared_->on_loop_started();
    if (!started) {
      // Fatal errors are printed whatever the log level.
      std::fprintf(stderr, "%s\n", started.message().c_str());
      setup_failed = true;
      backend.quit(101);
    }
  });
  shared_->loop_ended.store(true);
  shared_->runtime->shutdown();
  return setup_failed ? 101 : code;
}

Result<void> App::start() {
  Result<void> outcome;
  auto started = shared_->environment.backend->start([this, &outcome] { outcome = shared_->on_loop_started(); });
  if (!started) return started;
  return outcome;
}

// ---- AppBuilder ----

AppBuilder::AppBuilder() = default;

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHook hook) {
  window_event_hooks_.push_back(std::move(hook));
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
const std::vector<std::string> AppBuilder::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& plugin : plugins_) names.push_back(plugin->name());
  return names;
}

Result<App> AppBuilder::build(AppContext context, Environment environment) {
  if (!environment.backend) return Error{"no desktop backend"};
  if (!environment.clock) environment.clock = std::make_shared<SystemClock>();
  auto shared = std::make_shared<AppShared>();
  shared->paths = std::make_unique<PathResolver>(environment.services.known_folders, context.config.identifier);
  // Web storage lives with the program's other local data.
  environment.backend->set_web_data_dir(shared->paths->app_local_data_dir());
  shared->context = std::move(context);
  shared->environment = std::move(environment);
  shared->runtime = std::make_unique<Runtime>(shared->environment.clock);
  for (auto& [type, value] : states_) shared->states.emplace(type, std::move(value));
  register_core_plugins(*shared);
  shared->pending_plugins = std::move(plugins_);
  shared->setup = std::move(setup_);
  shared->window_event_hooks = std::move(window_event_hooks_);
  shared->invoke_handler = std::move(invoke_handler_);
  std::weak_ptr<AppShared> weak = shared;
  shared->environment.backend->set_asset_server([weak](const std::string& path) {
    auto app = weak.lock();
    return app ? serve_asset(app->context, path) : AssetResponse{};
  });
  return App(std::move(shared));
}

}  // namespace host
