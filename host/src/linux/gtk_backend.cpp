#include "gtk_backend.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "gtk_tray.hpp"
#include "gtk_window.hpp"
#include "host/log.hpp"
#include "platform/random.hpp"
#include "shared_buffers.hpp"
#include "webkit_downloads.hpp"

namespace host::gtk {

namespace {
constexpr const char* app_scheme = "pelora-app";
constexpr const char* app_host = "localhost";

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkBackend*>(self)->handle_scheme_request(request);
}
}  // namespace

OpenerView::OpenerView(WebKitWebView* opener) : view(WEBKIT_WEB_VIEW(g_object_ref(opener))) {}
OpenerView::~OpenerView() { g_object_unref(view); }

GtkBackend::GtkBackend(DesktopOptions options)
    : options_(std::move(options)), launch_key_(hex(platform::random_bytes(32))), main_thread_(std::this_thread::get_id()) {}

GtkBackend::~GtkBackend() {
  if (asset_pool_) g_thread_pool_free(asset_pool_, TRUE, TRUE);
  {
    std::lock_guard lock(mutex_);
    if (dispatch_source_) g_source_remove(dispatch_source_);
    dispatch_source_ = 0;
  }
  trays_.clear();
  if (warm_view_) {
    gtk_widget_destroy(GTK_WIDGET(warm_view_));
    g_object_unref(warm_view_);
  }
  // Every window holds the backend, so no web view of this context is left.
  if (context_) g_object_unref(context_);
  if (loop_) g_main_loop_unref(loop_);
}

Origin GtkBackend::app_origin() const { return Origin{app_scheme, app_host, -1}; }

bool GtkBackend::is_app_url(std::string_view url) const {
  auto parsed = parse_url(url);
  return parsed && same_origin(*parsed, app_origin());
}

void GtkBackend::set_asset_server(AssetServer server) {
  std::lock_guard lock(mutex_);
  asset_server_ = std::move(server);
}

// ---- main loop ----

int GtkBackend::run(std::function<void()> on_start) {
  {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
    if (!loop_) loop_ = g_main_loop_new(nullptr, FALSE);
  }
  bool quit_before_run;
  {
    std::lock_guard lock(mutex_);
    quit_before_run = quit_requested_;
  }
  if (!quit_before_run) warm_web_view();
  // on_start runs as the first posted task, so it sees a running loop and keeps FIFO order with
  // tasks posted before run().
  {
    std::lock_guard lock(mutex_);
    tasks_.push_front(std::move(on_start));
    schedule_dispatch();
  }
  bool already_quit;
  {
    std::lock_guard lock(mutex_);
    already_quit = quit_requested_;
  }
  if (!already_quit) g_main_loop_run(loop_);
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    loop_ended_ = true;
    dropped.swap(tasks_);
  }
  // Tasks that never ran are destroyed here, outside the lock: their captures may post.
  dropped.clear();
  std::lock_guard lock(mutex_);
  return exit_code_;
}

Result<void> GtkBackend::start(std::function<void()>) {
  return Error{"the GTK desktop runs only through run()"};
}

void GtkBackend::quit(int exit_code) {
  std::lock_guard lock(mutex_);
  if (quit_requested_ || loop_ended_) return;
  quit_requested_ = true;
  exit_code_ = exit_code;
  // Through the loop itself: a quit from another thread before the loop runs must not be lost.
  tasks_.push_back([this] {
    if (loop_) g_main_loop_quit(loop_);
  });
  schedule_dispatch();
}

bool GtkBackend::post(Task task) {
  std::lock_guard lock(mutex_);
  if (loop_ended_) return false;
  tasks_.push_back(std::move(task));
  schedule_dispatch();
  return true;
}

void GtkBackend::schedule_dispatch() {
  if (dispatch_scheduled_) return;
  dispatch_scheduled_ = true;
  dispatch_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_posted, this, nullptr);
}

gboolean GtkBackend::on_posted(gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  {
    std::lock_guard lock(backend->mutex_);
    backend->dispatch_source_ = 0;
  }
  backend->dispatch_posted();
  return G_SOURCE_REMOVE;
}

void GtkBackend::dispatch_posted() {
  // One batch per dispatch, so that input and drawing get their turn between batches.
  std::deque<Task> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
  }
  while (!batch.empty()) {
    auto task = std::move(batch.front());
    batch.pop_front();
    task();
  }
  std::lock_guard lock(mutex_);
  dispatch_scheduled_ = false;
  if (!tasks_.empty() && !loop_ended_) schedule_dispatch();
}

bool GtkBackend::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_thread_;
}

// ---- web context ----

void GtkBackend::set_web_data_dir(Result<std::filesystem::path> dir) { web_data_dir_.emplace(std::move(dir)); }

std::filesystem::path GtkBackend::default_download_dir() const {
  if (options_.known_folders) {
    if (auto dir = options_.known_folders->download_dir()) return *dir;
  }
  return std::filesystem::temp_directory_path();
}

WebKitWebContext* GtkBackend::web_context() {
  if (context_) return context_;
  WebKitWebsiteDataManager* manager = nullptr;
  if (web_data_dir_) {
    const auto& dir = *web_data_dir_;
    if (dir) {
      auto data = (*dir / "webview").string();
      auto cache = (*dir / "webview-cache").string();
      manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                cache.c_str(), nullptr);
    } else {
      log::warn("web view storage folder unavailable ({}); using the engine's default", dir.message());
    }
  }
  context_ = manager ? webkit_web_context_new_with_website_data_manager(manager) : webkit_web_context_new();
  if (manager) g_object_unref(manager);

  webkit_web_context_register_uri_scheme(context_, app_scheme, on_scheme_request, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
  connect_downloads(*this, context_);
  prepare_shared_buffers(context_);
  // The receiver in the web processes gives shared buffers to documents of the app origin only.
  std::string origin = std::string(app_scheme) + "://" + app_host;
  webkit_web_context_set_web_extensions_initialization_user_data(context_, g_variant_new_string(origin.c_str()));
  return context_;
}

void GtkBackend::warm_web_view() {
  if (warm_view_ || !web_context()) return;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  warm_view_ = new_web_view(context_, nullptr, content);
  g_object_unref(content);
  if (!warm_view_) return;
  // A script needs the view's process; its result does not matter.
  webkit_web_view_evaluate_javascript(warm_view_, "0", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

WebKitWebView* GtkBackend::take_warm_view() { return std::exchange(warm_view_, nullptr); }

// ---- windows ----

std::shared_ptr<void> GtkBackend::opener_environment_for(WebKitWebView* view) {
  auto opener = std::make_shared<OpenerView>(view);
  std::erase_if(openers_, [](const std::weak_ptr<OpenerView>& weak) { return weak.expired(); });
  openers_.push_back(opener);
  return opener;
}

WebKitWebView* GtkBackend::opener_view(const std::shared_ptr<void>& environment) const {
  if (!environment) return nullptr;
  for (const auto& weak : openers_) {
    auto opener = weak.lock();
    if (opener && opener.get() == environment.get()) return opener->view;
  }
  return nullptr;
}

Result<std::shared_ptr<WindowImpl>> GtkBackend::create_window(BackendWindowSpec spec) {
  if (!is_main_thread()) return Error{"windows must be created on the main thread"};
  WebKitWebView* related = opener_view(spec.attributes.opener_environment);
  if (spec.attributes.opener_environment && !related) return Error{"unknown web view environment"};
  bool load_start_page = !(related && related == pending_opener_);
  if (!web_context()) return Error{"the web engine is unavailable"};
  auto window = std::make_shared<GtkWebWindow>(shared_from_this(), std::move(spec));
  if (auto built = window->build(related, load_start_page); !built) return built.error();
  windows_[window->web_view()] = window;
  return std::shared_ptr<WindowImpl>(window);
}

std::shared_ptr<GtkWebWindow> GtkBackend::window_for(WebKitWebView* view) const {
  auto it = windows_.find(view);
  return it == windows_.end() ? nullptr : it->second.lock();
}

std::vector<std::shared_ptr<GtkWebWindow>> GtkBackend::live_windows() const {
  std::vector<std::shared_ptr<GtkWebWindow>> out;
  for (const auto& [view, weak] : windows_)
    if (auto window = weak.lock(); window && window->alive()) out.push_back(window);
  return out;
}

void GtkBackend::forget_window(GtkWebWindow* window) {
  std::erase_if(windows_, [window](const auto& entry) {
    auto live = entry.second.lock();
    return !live || live.get() == window;
  });
}

Result<std::shared_ptr<TrayImpl>> GtkBackend::create_tray(TraySpec spec) {
  if (!is_main_thread()) return Error{"the tray must be created on the main thread"};
  auto tray = make_status_icon_tray(std::move(spec));
  if (!tray) return tray.error();
  // The toolkit keeps showing the icon only while someone holds it; the program keeps no handle.
  trays_.push_back(*tray);
  return *tray;
}

// ---- opening ----

Result<std::shared_ptr<Backend>> open_desktop(DesktopOptions options) {
  // GTK would fall back to whatever it finds; the program only runs on a display it was given.
  const char* x_display = std::getenv("DISPLAY");
  const char* wayland_display = std::getenv("WAYLAND_DISPLAY");
  if ((!x_display || !*x_display) && (!wayland_display || !*wayland_display))
    return Error{"no display: neither DISPLAY nor WAYLAND_DISPLAY is set"};
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error{std::string("cannot open the display ") +
                 (x_display && *x_display ? x_display : wayland_display)};
  }
  GdkDisplay* display = gdk_display_get_default();
  log::info("desktop: GTK {}.{}.{}, WebKitGTK {}.{}.{}, display {}", gtk_get_major_version(), gtk_get_minor_version(),
            gtk_get_micro_version(), webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(),
            display ? gdk_display_get_name(display) : "?");
  return std::shared_ptr<Backend>(std::make_shared<GtkBackend>(std::move(options)));
}

}  // namespace host::gtk
