#include "gtk_window.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "gtk_backend.hpp"
#include "host/log.hpp"
#include "shared_buffers.hpp"

namespace host::gtk {

namespace {
// The framework's size for a window that asks for none.
constexpr int default_width = 800;
constexpr int default_height = 600;

std::string uri_of(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

GdkPixbuf* pixbuf_from(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

GdkRGBA rgba_of(const Color& color) {
  return GdkRGBA{color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0};
}

// Engine features are named by identifier; one this engine version lacks is logged, not fatal.
void enable_engine_feature(WebKitSettings* settings, std::string_view identifier) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (identifier == webkit_feature_get_identifier(feature)) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
      found = true;
    }
  }
  webkit_feature_list_unref(features);
  if (!found) log::warn("the web engine has no feature {}", identifier);
}
}  // namespace

WebKitWebView* new_web_view(WebKitWebContext* context, WebKitWebView* related, WebKitUserContentManager* content) {
  WebKitSettings* settings = webkit_settings_new();
  // What the web client expects of its engine: camera and microphone, real-time media, and
  // windows opened from script without a click (the screen-share window).
  g_object_set(settings, "enable-media-stream", TRUE, "javascript-can-open-windows-automatically", TRUE, nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(settings), "enable-webrtc"))
    g_object_set(settings, "enable-webrtc", TRUE, nullptr);
  // The page makes the video track of a native capture with VideoTrackGenerator, which this
  // engine offers to dedicated workers only behind this feature.
  enable_engine_feature(settings, "MediaStreamTrackProcessing");
  // The captured sound plays through an audio context that no click starts: with the default
  // policy it stays suspended.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  GObject* made = related ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                                "user-content-manager", content, "settings", settings,
                                                                "website-policies", policies, nullptr))
                          : static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                                "user-content-manager", content, "settings", settings,
                                                                "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(settings);
  return made ? WEBKIT_WEB_VIEW(g_object_ref_sink(made)) : nullptr;
}

// ---- platform web view ----

Result<void> GtkPlatformWebview::set_browser_accelerator_keys_enabled(bool enabled) {
  // WebKitGTK binds no browser shortcuts of its own (no reload, history or find keys; the
  // inspector key needs developer extras, which stay off), so there is nothing to switch; the
  // choice is kept for whoever asks.
  accelerator_keys_enabled = enabled;
  return {};
}

Result<void> GtkPlatformWebview::add_permission_requested_handler(std::function<Result<void>(PermissionRequest&)> handler) {
  if (!handler) return Error{"no permission handler"};
  permission_handlers.push_back(std::move(handler));
  return {};
}

// ---- window ----

GtkWebWindow::GtkWebWindow(std::shared_ptr<GtkBackend> backend, BackendWindowSpec spec)
    : backend_(std::move(backend)), spec_(std::move(spec)), label_(spec_.attributes.label) {}

GtkWebWindow::~GtkWebWindow() {
  if (!window_) return;
  g_signal_handlers_disconnect_by_data(window_, this);
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  // The toolkit objects belong to the main thread; the last handle may go elsewhere.
  auto* window = window_;
  auto* view = view_;
  bool live = alive_.load();
  // The channel goes first, while the view it listens to still exists; this destructor must hold
  // no copy of it, or the channel would outlive the view.
  auto release = [window, view, channel = std::shared_ptr<SharedBufferChannel>(std::move(shared_buffers_)), live,
                  backend = backend_]() mutable {
    channel.reset();
    if (live) gtk_widget_destroy(GTK_WIDGET(window));
    if (view) g_object_unref(view);
    g_object_unref(window);
  };
  if (backend_->is_main_thread()) release();
  else (void)backend_->post(std::move(release));
}

WebKitWebContext* GtkWebWindow::web_context() const { return view_ ? webkit_web_view_get_context(view_) : nullptr; }

Result<void> GtkWebWindow::build(WebKitWebView* related, bool load_start_page) {
  // The first window of the context takes the view whose web process has been starting since the
  // event loop began; windows of an opener share its engine instead.
  WebKitWebView* warm = related ? nullptr : backend_->take_warm_view();
  WebKitUserContentManager* content = warm ? webkit_web_view_get_user_content_manager(warm) : webkit_user_content_manager_new();
  const gchar* app_pages[] = {"pelora-app://localhost/*", nullptr};
  WebKitUserScript* key = webkit_user_script_new(backend_->key_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages, nullptr);
  webkit_user_content_manager_add_script(content, key);
  webkit_user_script_unref(key);
  for (const auto& source : spec_.init_scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  view_ = warm ? warm : new_web_view(backend_->web_context(), related, content);
  if (!warm) g_object_unref(content);
  if (!view_) return Error{"failed to create the web view"};
  related_ = related;

  window_ = GTK_WINDOW(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // The engine redraws the whole view for every update, a video frame included. Double-buffered,
  // each redraw is a fresh off-screen picture that the X server clears, fills from the engine's
  // image and copies to the window: three whole-window passes on the X server, which the screen
  // capture's grabs then queue behind. The view covers the window and paints every pixel of it,
  // so drawing straight to the window shows nothing half-done.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_widget_set_double_buffered(GTK_WIDGET(window_), FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  apply_attributes();
  connect_signals();
  shared_buffers_ = make_shared_buffer_channel(view_);
  alive_ = true;

  gtk_widget_realize(GTK_WIDGET(window_));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  if (native && GDK_IS_X11_WINDOW(native)) native_id_ = GDK_WINDOW_XID(native);
  if (load_start_page) webkit_web_view_load_uri(view_, spec_.start_url.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (spec_.attributes.visible.value_or(true)) gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

void GtkWebWindow::apply_attributes() {
  const auto& a = spec_.attributes;
  gtk_window_set_title(window_, a.title.value_or("").c_str());
  if (a.icon) {
    if (GdkPixbuf* icon = pixbuf_from(*a.icon)) {
      gtk_window_set_icon(window_, icon);
      g_object_unref(icon);
    }
  }
  int width = a.inner_size ? static_cast<int>(a.inner_size->width) : default_width;
  int height = a.inner_size ? static_cast<int>(a.inner_size->height) : default_height;
  gtk_window_set_default_size(window_, width, height);
  if (a.resizable.value_or(true)) {
    if (a.min_inner_size)
      gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(a.min_inner_size->width),
                                  static_cast<int>(a.min_inner_size->height));
  } else {
    // A window that GTK itself holds fixed takes the natural size of its content, which for a web
    // view is the page's height; equal minimum and maximum sizes fix it at the size asked for,
    // and tell the window manager that it cannot be resized.
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = width;
    fixed.min_height = fixed.max_height = height;
    gtk_window_set_geometry_hints(window_, nullptr, &fixed, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_window_set_decorated(window_, a.decorations.value_or(true));
  if (a.background_color) {
    GdkRGBA color = rgba_of(*a.background_color);
    webkit_web_view_set_background_color(view_, &color);
    char css[128];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", a.background_color->r,
                  a.background_color->g, a.background_color->b, a.background_color->a / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  if (a.position) gtk_window_move(window_, static_cast<int>(a.position->x), static_cast<int>(a.position->y));
  if (a.centered) (void)center();
}

void GtkWebWindow::connect_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(on_title_changed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "ready-to-show", G_CALLBACK(on_ready_to_show), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_page_close), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

// ---- operations ----

Result<void> GtkWebWindow::center() {
  if (!alive_) return Error{"window not found"};
  GtkWidget* widget = GTK_WIDGET(window_);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* native = gtk_widget_get_window(widget);
  bool mapped = native && gtk_widget_get_mapped(widget);
  GdkMonitor* monitor = mapped ? gdk_display_get_monitor_at_window(display, native) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return Error{"no monitor to centre on"};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  if (mapped) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(native, &frame);
    width = frame.width;
    height = frame.height;
  } else {
    gtk_window_get_size(window_, &width, &height);
  }
  gtk_window_move(window_, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  return {};
}

Result<void> GtkWebWindow::show() {
  if (!alive_) return Error{"window not found"};
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

Result<void> GtkWebWindow::hide() {
  if (!alive_) return Error{"window not found"};
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

Result<void> GtkWebWindow::minimize() {
  if (!alive_) return Error{"window not found"};
  gtk_window_iconify(window_);
  return {};
}

bool GtkWebWindow::visible() const { return alive_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }

Result<void> GtkWebWindow::unminimize() {
  if (!alive_) return Error{"window not found"};
  gtk_window_deiconify(window_);
  return {};
}

Result<void> GtkWebWindow::set_focus() {
  if (!alive_) return Error{"window not found"};
  // Window managers refuse focus to a request without a recent time stamp.
  guint32 timestamp = GDK_CURRENT_TIME;
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  if (native && GDK_IS_X11_WINDOW(native)) timestamp = gdk_x11_get_server_time(native);
  gtk_window_present_with_time(window_, timestamp);
  return {};
}

Result<void> GtkWebWindow::set_title(const std::string& title) {
  if (!alive_) return Error{"window not found"};
  gtk_window_set_title(window_, title.c_str());
  return {};
}

Result<void> GtkWebWindow::close() {
  if (!alive_) return Error{"window not found"};
  (void)request_close();
  return {};
}

bool GtkWebWindow::request_close() {
  if (!alive_) return false;
  auto keep = weak_from_this().lock();
  if (spec_.sink && spec_.sink->close_requested()) return false;
  if (alive_) gtk_widget_destroy(GTK_WIDGET(window_));
  return true;
}

Result<void> GtkWebWindow::destroy() {
  if (!alive_) return Error{"window not found"};
  gtk_widget_destroy(GTK_WIDGET(window_));
  return {};
}

Result<void> GtkWebWindow::eval(const std::string& script) {
  if (!alive_) return Error{"window not found"};
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

Result<void> GtkWebWindow::with_platform_webview(std::function<void(PlatformWebview&)> fn) {
  if (!alive_) return Error{"window not found"};
  fn(platform_);
  return {};
}

void GtkWebWindow::post_shared_buffer(SharedBufferPayload bytes, std::string header_json, SharedBufferPosted posted) {
  if (!alive_ || !shared_buffers_) {
    posted(shared_buffer_dropped("the window's web view is gone"));
    return;
  }
  shared_buffers_->post(std::move(bytes), std::move(header_json), std::move(posted));
}

std::string GtkWebWindow::url() const {
  std::lock_guard lock(uri_mutex_);
  return committed_uri_;
}

// ---- signals ----

gboolean GtkWebWindow::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (!window->alive_ || !window->spec_.sink) return FALSE;
  auto keep = window->weak_from_this().lock();
  return window->spec_.sink->close_requested() ? TRUE : FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer self) { static_cast<GtkWebWindow*>(self)->on_destroyed(); }

void GtkWebWindow::on_destroyed() {
  if (!alive_) return;
  auto keep = weak_from_this().lock();
  alive_ = false;
  g_signal_handlers_disconnect_by_data(view_, this);
  shared_buffers_.reset();
  backend_->forget_window(this);
  if (spec_.sink) spec_.sink->destroyed();
}

void GtkWebWindow::window_event(WindowEvent event) {
  if (!alive_ || !spec_.sink) return;
  auto keep = weak_from_this().lock();
  spec_.sink->window_event(event);
}

gboolean GtkWebWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
  static_cast<GtkWebWindow*>(self)->window_event(WindowEvent{WindowEvent::Kind::Focused});
  return FALSE;
}

gboolean GtkWebWindow::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) {
  static_cast<GtkWebWindow*>(self)->window_event(WindowEvent{WindowEvent::Kind::Unfocused});
  return FALSE;
}

gboolean GtkWebWindow::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  int scale = gtk_widget_get_scale_factor(widget);
  PhysicalSize size{static_cast<std::uint32_t>(std::max(0, event->width * scale)),
                    static_cast<std::uint32_t>(std::max(0, event->height * scale))};
  // The outer corner is the frame's, which the window manager draws around the window.
  GdkRectangle frame{event->x, event->y, 0, 0};
  if (GdkWindow* native = gtk_widget_get_window(widget)) gdk_window_get_frame_extents(native, &frame);
  PhysicalPosition position{frame.x * scale, frame.y * scale};
  bool resized = window->reported_size_ != size;
  bool moved = window->reported_position_ != position;
  window->reported_size_ = size;
  window->reported_position_ = position;
  if (resized) window->window_event(WindowEvent::resized(size));
  if (moved) window->window_event(WindowEvent::moved(position));
  return FALSE;
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) {
    {
      std::lock_guard lock(window->uri_mutex_);
      window->committed_uri_ = uri_of(view);
    }
    if (window->error_page_loading_) window->error_page_loading_ = false;
    else window->recovery_.page_committed();
  }
  if (!window->alive_ || !window->spec_.sink) return;
  if (event == WEBKIT_LOAD_COMMITTED) window->window_event(WindowEvent{WindowEvent::Kind::DocumentReplaced});
  if (event == WEBKIT_LOAD_STARTED) window->spec_.sink->page_load(PageLoad{PageLoadEvent::Started, uri_of(view)});
  else if (event == WEBKIT_LOAD_FINISHED) window->spec_.sink->page_load(PageLoad{PageLoadEvent::Finished, uri_of(view)});
}

void GtkWebWindow::on_uri_changed(GObject* object, GParamSpec*, gpointer self) {
  // While a load is under way the new address is its target (or a redirect of it), which the
  // commit confirms. Without one, the document itself moved (history API, fragment), within its
  // own origin.
  // A view whose process went has no address until its next load; its window keeps the last.
  auto* view = WEBKIT_WEB_VIEW(object);
  if (webkit_web_view_is_loading(view) || !webkit_web_view_get_uri(view) || !*webkit_web_view_get_uri(view)) return;
  auto* window = static_cast<GtkWebWindow*>(self);
  std::lock_guard lock(window->uri_mutex_);
  window->committed_uri_ = uri_of(view);
}

void GtkWebWindow::on_title_changed(GObject* object, GParamSpec*, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (!window->alive_ || !window->spec_.sink) return;
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(object));
  window->spec_.sink->document_title_changed(title ? title : "");
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !window->alive_ || !window->spec_.sink) return FALSE;
  // The engine asks for frames too and does not say which frame navigates, so the filter sees
  // every navigation of the web view.
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (window->spec_.sink->navigation(uri ? uri : "")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* GtkWebWindow::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (!window->alive_ || !window->spec_.sink) return nullptr;
  auto keep = window->weak_from_this().lock();
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The engine hands over the page's requested position and size only once the new view exists
  // ("ready-to-show"), so the request carries none of them here.
  NewWindowRequest request{uri ? uri : "", std::nullopt, std::nullopt, window->backend_->opener_environment_for(view),
                           window->url()};
  window->backend_->begin_new_window_request(view);
  NewWindowResponse response = window->spec_.sink->new_window(request);
  window->backend_->end_new_window_request();
  if (response.kind != NewWindowResponse::Kind::Create || !response.window) return nullptr;
  auto created = std::dynamic_pointer_cast<GtkWebWindow>(response.window);
  if (!created || !created->alive_ || created->related_ != view) {
    std::fprintf(stderr, "a new window for %s does not share the opener's engine; the page gets none\n", request.url.c_str());
    return nullptr;
  }
  return GTK_WIDGET(created->view_);
}

void GtkWebWindow::on_ready_to_show(WebKitWebView* view, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (!window->alive_) return;
  // What the page asked for, where the program set nothing of its own.
  GdkRectangle geometry{0, 0, 0, 0};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
  const auto& a = window->spec_.attributes;
  if (!a.position && (geometry.x != 0 || geometry.y != 0)) gtk_window_move(window->window_, geometry.x, geometry.y);
  if (!a.inner_size && geometry.width > 0 && geometry.height > 0) gtk_window_resize(window->window_, geometry.width, geometry.height);
}

gboolean GtkWebWindow::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
  return static_cast<GtkWebWindow*>(self)->permission_requested(request);
}

gboolean GtkWebWindow::permission_requested(WebKitPermissionRequest* request) {
  if (!alive_ || platform_.permission_handlers.empty()) return FALSE;
  std::vector<PermissionKind> kinds;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) kinds.push_back(PermissionKind::Other);
    if (webkit_user_media_permission_is_for_audio_device(media)) kinds.push_back(PermissionKind::Microphone);
    if (webkit_user_media_permission_is_for_video_device(media) && !webkit_user_media_permission_is_for_display_device(media))
      kinds.push_back(PermissionKind::Camera);
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    kinds.push_back(PermissionKind::Geolocation);
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    kinds.push_back(PermissionKind::Notifications);
  }
  if (kinds.empty()) kinds.push_back(PermissionKind::Other);

  // The engine names no requesting frame: the request is the top document's, the committed one
  // (a page can ask just as it leaves for another address).
  std::string uri = url();
  bool all_allowed = true;
  bool any_denied = false;
  for (auto kind : kinds) {
    PermissionRequest asked{kind, uri, PermissionState::Default};
    for (auto& handler : platform_.permission_handlers) (void)handler(asked);
    all_allowed = all_allowed && asked.state == PermissionState::Allow;
    any_denied = any_denied || asked.state == PermissionState::Deny;
  }
  // One engine request may cover microphone and camera together: it is allowed only when every
  // kind in it is.
  if (any_denied) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  if (all_allowed) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  return FALSE;
}

void GtkWebWindow::on_page_close(WebKitWebView*, gpointer self) { (void)static_cast<GtkWebWindow*>(self)->request_close(); }

void GtkWebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (!window->alive_) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                         : "terminated";
  std::string page = window->url().empty() ? window->spec_.start_url : window->url();
  auto action = window->recovery_.terminated(std::chrono::steady_clock::now());
  switch (action) {
    case WebProcessRecovery::Action::Reload:
      log::warn("the web process of window {} ended ({}); loading {} again", window->label_, why, page);
      break;
    case WebProcessRecovery::Action::ShowErrorPage:
      log::error("the web process of window {} ended ({}) again and again; showing an error page in place of {}",
                 window->label_, why, page);
      break;
    case WebProcessRecovery::Action::Nothing:
      log::error("the web process of window {} ended ({}) on its error page; the window stays as it is", window->label_, why);
      return;
  }
  // Not from inside the engine's signal: the view first finishes with the process that went.
  std::weak_ptr<GtkWebWindow> weak = window->weak_from_this();
  (void)window->backend_->post([weak, action, page] {
    auto live = weak.lock();
    if (!live || !live->alive_) return;
    if (action == WebProcessRecovery::Action::Reload) {
      webkit_web_view_load_uri(live->view_, page.c_str());
      return;
    }
    live->error_page_loading_ = true;
    webkit_web_view_load_html(live->view_, web_process_error_page(page).c_str(), "about:blank");
  });
}

}  // namespace host::gtk
