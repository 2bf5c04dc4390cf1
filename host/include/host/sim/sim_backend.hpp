#pragma once
// The simulated desktop: windows and web views as objects that record every operation and let a
// test play the page's part (load, invoke a command, open a window, close). Deterministic: it
// runs only when a test pumps it, on the test's thread, which is the main thread.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "host/assets.hpp"
#include "host/backend.hpp"
#include "host/clock.hpp"
#include "host/web_process_recovery.hpp"

namespace host::sim {

// The page's view of one call: filled in when the native side answers.
class PageAnswer {
 public:
  void set(bool ok, const CallAnswer& value);
  bool done() const;
  bool ok() const;
  Json value() const;
  // The answer as JSON text, as the page receives it: object keys in the order the page sees.
  std::string text() const;
  // Waits in real time; for answers that come from other threads.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The thread the native side answered on (default-constructed until answered).
  std::thread::id answered_on() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::thread::id answered_on_;
  bool ok_ = false;
  std::string text_;
  Json value_;
};

// A request body as the real engine holds it: read only when the core asks for it, at once.
class SimRequestBody final : public RequestBody {
 public:
  explicit SimRequestBody(Bytes bytes) : bytes_(std::move(bytes)) {}
  void read(std::size_t max_bytes, std::function<void(Result<Bytes>)> done) override;
  // The most bytes the core asked for, once it has asked.
  std::optional<std::size_t> asked() const { return asked_; }
  // The engine cannot read the body: the read gives this reason.
  void fail_with(std::string reason) { failure_ = std::move(reason); }

 private:
  Bytes bytes_;
  std::optional<std::size_t> asked_;
  std::optional<std::string> failure_;
};

// One buffer posted to the page, in the order of posting.
struct SharedBufferPost {
  std::uint64_t id = 0;
  Bytes bytes;
  std::string header_json;
  std::string kind;       // the header's
  bool released = false;  // the page gave it back
};

class SimBackend;

class SimPlatformWebview final : public PlatformWebview {
 public:
  Result<void> set_browser_accelerator_keys_enabled(bool enabled) override;
  Result<void> add_permission_requested_handler(std::function<Result<void>(PermissionRequest&)> handler) override;

  bool accelerator_keys_enabled = true;
  std::vector<std::function<Result<void>(PermissionRequest&)>> permission_handlers;
  bool fail_settings = false;
  bool fail_permission_registration = false;
};

class SimWindow final : public WindowImpl {
 public:
  SimWindow(SimBackend& backend, BackendWindowSpec spec, std::uint64_t id);

  // WindowImpl
  const std::string& label() const override { return label_; }
  Result<void> center() override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<void> set_title(const std::string& title) override;
  Result<void> close() override;
  Result<void> destroy() override;
  Result<void> eval(const std::string& script) override;
  Result<void> with_platform_webview(std::function<void(PlatformWebview&)> fn) override;
  void post_shared_buffer(SharedBufferPayload bytes, std::string header_json, SharedBufferPosted posted) override;
  std::string url() const override;
  std::uint64_t native_id() const override { return id_; }
  bool alive() const override { return alive_; }

  // What the window holds now.
  const BackendWindowSpec& spec() const { return spec_; }
  const WindowAttributes& attributes() const { return spec_.attributes; }
  bool visible() const override { return visible_; }
  bool minimized() const { return minimized_; }
  bool focused() const { return focused_; }
  const std::string& title() const { return title_; }
  std::optional<Size> inner_size() const { return spec_.attributes.inner_size; }
  const std::vector<std::string>& operations() const { return operations_; }  // "center", "show", …
  std::vector<std::string> scripts() const;
  std::vector<SharedBufferPost> shared_buffers() const;
  // The page's part in shared buffers, as on the real desktop: it holds a few buffers of each kind
  // at most, and a post fails while it holds them all. By default it gives each buffer back as
  // it receives it; a page told to hold them keeps each until release_shared_buffer.
  void hold_shared_buffers(bool hold);
  bool release_shared_buffer(std::uint64_t id);  // false when no such buffer is held
  std::size_t held_shared_buffers(const std::string& kind) const;
  SimPlatformWebview& platform_webview() { return platform_; }

  // Fault injection: the named operation ("center", "show", "eval", …) fails.
  void fail(const std::string& operation) { failing_.insert(operation); }
  void recover(const std::string& operation) { failing_.erase(operation); }

  // The desktop's side: the window gains or loses the focus, or the user resizes or moves it.
  // Each reaches the program as a window event. (set_focus only records the program's request:
  // a test plays what the desktop makes of it.) Call these on the main thread.
  void gain_focus();
  void lose_focus();
  void resize_to(PhysicalSize inner_size);
  void move_to(PhysicalPosition outer_position);
  // The page's process dies: the window loads its page again ("web_process_reload" among the
  // operations), or shows the error page ("web_process_error_page") when its page keeps dying,
  // as the real desktop does.
  void end_web_process();
  const std::string& error_page() const { return error_page_; }  // the error page shown, if any

  // The page's side. Call these on the main thread.
  void start_load();
  void commit_load();  // the loading page's document replaces the one shown
  void finish_load();
  void reload();  // the same page starts, commits and finishes loading again
  std::shared_ptr<PageAnswer> invoke(const std::string& command, Json args = Json::object(), Headers headers = {});
  std::shared_ptr<PageAnswer> invoke_raw(const std::string& command, Bytes body, Headers headers = {});
  // Calls as a page of another address would (the page's URL is what decides its origin).
  // The body may be a SimRequestBody, as the real engine delivers a request: unread, its
  // Content-Type header saying whether it holds JSON arguments or raw bytes.
  std::shared_ptr<PageAnswer> invoke_from(const std::string& page_url, const std::string& command,
                                          decltype(PageCall::body) body, Headers headers = {});
  // The page shown asks; the request carries its address as the opener's.
  NewWindowResponse request_new_window(NewWindowRequest request);
  // True when allowed; the web view then shows it, a new document (committed at once).
  bool navigate(const std::string& url);
  void set_document_title(const std::string& title);
  bool request_close();  // the user's close button; true when the window closed
  PermissionRequest request_permission(PermissionKind kind, const std::string& uri);
  bool request_download(DownloadRequest& request);
  void finish_download(const DownloadFinished& finished);

 private:
  Result<void> record(const std::string& operation);

  SimBackend& backend_;
  BackendWindowSpec spec_;
  std::string label_;
  std::uint64_t id_;
  std::string url_;
  std::string title_;
  bool visible_ = true;
  bool minimized_ = false;
  bool focused_ = false;
  bool alive_ = true;
  std::vector<std::string> operations_;
  mutable std::mutex posted_mutex_;  // scripts and buffers may be recorded from any thread's post
  std::vector<std::string> scripts_;
  std::vector<SharedBufferPost> buffers_;
  bool page_holds_buffers_ = false;
  std::set<std::string> failing_;
  SimPlatformWebview platform_;
  WebProcessRecovery recovery_;
  std::string error_page_;
};

class SimTray final : public TrayImpl {
 public:
  SimTray(TraySpec spec, bool embedded) : spec_(std::move(spec)), embedded_(embedded) {}
  Result<void> set_tooltip(const std::string& text) override;
  Result<void> set_visible(bool visible) override;
  bool embedded() const override { return embedded_; }
  const TraySpec& spec() const { return spec_; }
  bool visible() const { return visible_; }
  void click_menu_item(const std::string& id);
  void icon_event(const TrayIconEvent& event);
  // The desktop's side: a tray takes the icon or lets it go. A change reaches the tray's
  // embedding handler; call it on the main thread.
  void set_embedded(bool embedded);

 private:
  TraySpec spec_;
  bool visible_ = true;
  bool embedded_;
};

class SimBackend final : public Backend {
 public:
  SimBackend();

  std::string name() const override { return "sim"; }
  Origin app_origin() const override { return Origin{"pelora-app", "localhost", -1}; }
  void set_asset_server(AssetServer server) override;
  std::string bridge_script() const override;
  int run(std::function<void()> on_start) override;
  Result<void> start(std::function<void()> on_start) override;
  void quit(int exit_code) override;
  bool post(Task task) override;
  bool is_main_thread() const override;
  Result<std::shared_ptr<WindowImpl>> create_window(BackendWindowSpec spec) override;
  Result<std::shared_ptr<TrayImpl>> create_tray(TraySpec spec) override;

  // Runs every task posted so far, and those they post, on the calling (main) thread.
  std::size_t pump();
  // Pumps until `done` holds or `timeout` (real time) passes.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Closes the loop as if the program had ended: later posts fail.
  void end_loop();

  std::optional<int> exit_code() const;
  std::shared_ptr<SimWindow> window(const std::string& label) const;  // the live one, if any
  std::vector<std::shared_ptr<SimWindow>> all_windows() const;        // every window ever created
  std::vector<std::string> created_labels() const;
  std::shared_ptr<SimTray> tray() const;
  AssetResponse fetch_asset(const std::string& path) const;

  // Writes each window operation, script and buffer to `log` (the program on the simulated desktop).
  void set_log(std::FILE* log) { log_ = log; }
  // The clock that times what the desktop itself does (how often a dying page is reloaded).
  void set_clock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }
  const Clock& clock() const { return *clock_; }
  void log(const std::string& line) const;

  // Fault injection
  void fail_window_creation(const std::string& label) { failing_windows_.insert(label); }
  // For labels not known in advance (random ones): creation fails wherever `matches` holds.
  void fail_window_creation_if(std::function<bool(const std::string& label)> matches) {
    failing_window_matcher_ = std::move(matches);
  }
  // Runs on each new window before the program sees it, so faults can be set up front.
  void on_window_created(std::function<void(SimWindow&)> hook) { window_created_hook_ = std::move(hook); }
  void fail_tray_creation() { fail_tray_ = true; }
  // The simulated desktop has a tray that embeds each icon at once; without one, icons are made
  // but not shown until a test plays a tray taking them (SimTray::set_embedded).
  void without_tray_host() { tray_host_ = false; }

 private:
  friend class SimWindow;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::optional<int> exit_code_;
  bool loop_ended_ = false;
  std::thread::id main_thread_;
  std::vector<std::shared_ptr<SimWindow>> windows_;
  std::shared_ptr<SimTray> tray_;
  AssetServer asset_server_;
  std::set<std::string> failing_windows_;
  std::function<bool(const std::string&)> failing_window_matcher_;
  std::function<void(SimWindow&)> window_created_hook_;
  bool fail_tray_ = false;
  bool tray_host_ = true;
  std::uint64_t next_id_ = 1;
  std::FILE* log_ = nullptr;
  std::shared_ptr<Clock> clock_ = std::make_shared<SystemClock>();
};

}  // namespace host::sim
