#pragma once
// One native window holding one web view. The toolkit objects are reachable for code of this
// backend that needs the engine itself (shared buffers, tests of the real desktop).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/backend.hpp"
#include "host/web_process_recovery.hpp"

namespace host::gtk {

class GtkBackend;
class SharedBufferChannel;

class GtkPlatformWebview final : public PlatformWebview {
 public:
  Result<void> set_browser_accelerator_keys_enabled(bool enabled) override;
  Result<void> add_permission_requested_handler(std::function<Result<void>(PermissionRequest&)> handler) override;

  bool accelerator_keys_enabled = true;
  std::vector<std::function<Result<void>(PermissionRequest&)>> permission_handlers;
};

// A web view with the settings and policies every view of the program has, in `context` or, when
// `related` is given, sharing that view's engine; a reference of its own, or null.
WebKitWebView* new_web_view(WebKitWebContext* context, WebKitWebView* related, WebKitUserContentManager* content);

class GtkWebWindow final : public WindowImpl, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  GtkWebWindow(std::shared_ptr<GtkBackend> backend, BackendWindowSpec spec);
  ~GtkWebWindow() override;
  GtkWebWindow(const GtkWebWindow&) = delete;
  GtkWebWindow& operator=(const GtkWebWindow&) = delete;

  // Builds the toolkit objects; `related` is the web view whose engine the new one shares.
  Result<void> build(WebKitWebView* related, bool load_start_page);

  // WindowImpl (main thread)
  const std::string& label() const override { return label_; }
  Result<void> center() override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> minimize() override;
  bool visible() const override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<void> set_title(const std::string& title) override;
  Result<void> close() override;
  Result<void> destroy() override;
  Result<void> eval(const std::string& script) override;
  Result<void> with_platform_webview(std::function<void(PlatformWebview&)> fn) override;
  void post_shared_buffer(SharedBufferPayload bytes, std::string header_json, SharedBufferPosted posted) override;
  std::string url() const override;  // the committed document's address
  std::uint64_t native_id() const override { return native_id_; }
  bool alive() const override { return alive_; }

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  WebKitWebContext* web_context() const;
  WebKitWebView* related_view() const { return related_; }
  WindowSink& sink() const { return *spec_.sink; }
  const BackendWindowSpec& spec() const { return spec_; }
  GtkPlatformWebview& platform_webview() { return platform_; }

  // Asks the sink; closes unless the close was prevented. True when the window closed.
  bool request_close();
  // The page's user-media and other permission requests, through the registered handlers.
  gboolean permission_requested(WebKitPermissionRequest* request);

 private:
  void apply_attributes();
  void connect_signals();
  void on_destroyed();
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_title_changed(GObject*, GParamSpec*, gpointer self);
  static void on_uri_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_ready_to_show(WebKitWebView*, gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static void on_page_close(WebKitWebView*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  void window_event(WindowEvent event);

  std::shared_ptr<GtkBackend> backend_;  // outlives every window: the context holds their views
  BackendWindowSpec spec_;
  std::string label_;
  GtkWindow* window_ = nullptr;  // our own reference, kept until we are gone
  WebKitWebView* view_ = nullptr;
  WebKitWebView* related_ = nullptr;  // the opener's view, for windows a page asked for
  std::uint64_t native_id_ = 0;
  std::atomic<bool> alive_{false};  // read by handles on any thread
  mutable std::mutex uri_mutex_;
  // The address of the document the view shows, for readers off the main thread too. The view's
  // own address names a navigation's target as soon as it starts, while the old document still
  // runs; this one changes only when a document commits (or navigates within itself).
  std::string committed_uri_;
  GtkPlatformWebview platform_;
  std::unique_ptr<SharedBufferChannel> shared_buffers_;
  WebProcessRecovery recovery_;
  bool error_page_loading_ = false;  // its commit is not a page of the window's own
  // What the last resize and move events reported; the toolkit repeats configure events.
  std::optional<PhysicalSize> reported_size_;
  std::optional<PhysicalPosition> reported_position_;
};

}  // namespace host::gtk
