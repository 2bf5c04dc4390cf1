#pragma once
// The GTK 3 + WebKitGTK desktop: the GLib main loop with its FIFO of posted tasks, one web context
// shared by every web view, and the local asset origin as a custom URI scheme that also carries
// the command channel.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/assets.hpp"
#include "host/backend.hpp"
#include "platform/known_folders.hpp"

namespace host::gtk {

class GtkWebWindow;

struct DesktopOptions {
  // Where downloads go when the program's handler names no folder; none: the temporary folder.
  std::shared_ptr<const platform::KnownFolders> known_folders;
};

// The engine of a web view that asked for a new window: the new web view must be related to it
// (same web process), or the engine refuses to hand it to the page.
struct OpenerView {
  explicit OpenerView(WebKitWebView* view);
  ~OpenerView();
  OpenerView(const OpenerView&) = delete;
  OpenerView& operator=(const OpenerView&) = delete;
  WebKitWebView* view;
};

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  explicit GtkBackend(DesktopOptions options);
  ~GtkBackend() override;

  std::string name() const override { return "gtk"; }
  Origin app_origin() const override;
  void set_asset_server(AssetServer server) override;
  void set_web_data_dir(Result<std::filesystem::path> dir) override;
  std::string bridge_script() const override;
  int run(std::function<void()> on_start) override;
  Result<void> start(std::function<void()> on_start) override;
  void quit(int exit_code) override;
  bool post(Task task) override;
  bool is_main_thread() const override;
  Result<std::shared_ptr<WindowImpl>> create_window(BackendWindowSpec spec) override;
  Result<std::shared_ptr<TrayImpl>> create_tray(TraySpec spec) override;

  // Main thread only from here on.
  std::filesystem::path default_download_dir() const;
  // The context every web view belongs to; made on first use, before any web process starts.
  WebKitWebContext* web_context();
  // Starting a web process takes the engine about a third of a second (the sandbox, its
  // libraries, the script engine), and nothing of it needs the program: as the event loop starts,
  // a view of the context has its process started by a script that the empty document runs, so
  // that the process comes up while the program makes its tray and first window, which then takes
  // the view. Nothing is loaded: the view's first page replaces the empty document, as in any new
  // view, and no history entry or page load of a blank page reaches the window.
  void warm_web_view();
  // The warmed view (a reference the caller owns), once; null when there is none (left).
  WebKitWebView* take_warm_view();
  std::shared_ptr<GtkWebWindow> window_for(WebKitWebView* view) const;
  std::vector<std::shared_ptr<GtkWebWindow>> live_windows() const;
  void forget_window(GtkWebWindow* window);
  // The per-launch secret that only top-level documents of the app origin receive.
  const std::string& launch_key() const { return launch_key_; }
  // The page script that hands the launch key to the bridge; it runs before the bridge.
  std::string key_script() const;
  // Whether `url` belongs to the app origin (scheme, host and port compared exactly).
  bool is_app_url(std::string_view url) const;
  // An opener environment for `view`, as NewWindowRequest carries it.
  std::shared_ptr<void> opener_environment_for(WebKitWebView* view);
  // The web view behind an opener environment this backend handed out; null for anything else.
  WebKitWebView* opener_view(const std::shared_ptr<void>& environment) const;
  // While the engine waits for a new web view ("create"), windows made for it must not load
  // their start page: the engine loads the page's request into them itself.
  void begin_new_window_request(WebKitWebView* opener) { pending_opener_ = opener; }
  void end_new_window_request() { pending_opener_ = nullptr; }
  WebKitWebView* pending_opener() const { return pending_opener_; }

  // Requests of the app origin's scheme (webkit_scheme.cpp).
  void handle_scheme_request(WebKitURISchemeRequest* request);

 private:
  void dispatch_posted();
  void schedule_dispatch();  // with mutex_ held
  static gboolean on_posted(gpointer self);
  void serve_asset_request(WebKitURISchemeRequest* request, std::string path);
  void handle_command_request(WebKitURISchemeRequest* request, std::string command);
  static void serve_on_pool(gpointer job, gpointer self);

  DesktopOptions options_;
  std::optional<Result<std::filesystem::path>> web_data_dir_;
  std::string launch_key_;
  std::thread::id main_thread_;
  GMainLoop* loop_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GThreadPool* asset_pool_ = nullptr;

  mutable std::mutex mutex_;  // guards the posted tasks, the loop state and the asset server
  std::deque<Task> tasks_;
  bool dispatch_scheduled_ = false;
  guint dispatch_source_ = 0;
  bool loop_ended_ = false;
  bool quit_requested_ = false;
  int exit_code_ = 0;
  AssetServer asset_server_;

  std::map<WebKitWebView*, std::weak_ptr<GtkWebWindow>> windows_;
  std::vector<std::weak_ptr<OpenerView>> openers_;
  WebKitWebView* pending_opener_ = nullptr;
  std::vector<std::shared_ptr<TrayImpl>> trays_;

  WebKitWebView* warm_view_ = nullptr;  // ours until a window takes it
};

// Opens the display and prepares GTK on the calling thread, which will run the event loop; fails
// when no display is given or it cannot be opened.
Result<std::shared_ptr<Backend>> open_desktop(DesktopOptions options = {});

}  // namespace host::gtk
