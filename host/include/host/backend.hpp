#pragma once
// The seam between the portable framework core and a desktop backend (simulated, GTK/WebKitGTK,
// and on Windows WebView2). The core owns policy (permissions, assets, routing); a backend owns
// the event loop, native windows and web views.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "host/call_answer.hpp"
#include "host/json.hpp"
#include "host/result.hpp"
#include "host/tray.hpp"
#include "host/unique_function.hpp"
#include "host/url.hpp"
#include "host/window.hpp"

namespace host {

// A request body that the engine still holds. The core reads it only once it has allowed the
// call, so that no refused caller makes the program read, hold or parse anything.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads the body, but never more than `max_bytes` of it, and hands what it read to `done` on
  // the main thread, or why it could not be read. Called once, on the main thread.
  virtual void read(std::size_t max_bytes, std::function<void(Result<Bytes>)> done) = 0;
};

// A call as it arrives from a page, before any decision is made about it.
struct PageCall {
  std::string command;
  // JSON arguments or raw bytes as the backend already has them, or a request body still to be
  // read, whose Content-Type header says which of the two it carries.
  std::variant<Json, Bytes, std::shared_ptr<RequestBody>> body;
  Headers headers;
  std::string page_url;  // the calling web view's current address
  // Answers the page: ok with a value, or an error value (usually a string).
  CallResponder respond;
};

// Asked of the core by a backend while it runs a window.
class WindowSink {
 public:
  virtual ~WindowSink() = default;
  virtual void page_call(PageCall call) = 0;
  // Returns true when the close was prevented; otherwise the backend closes the window.
  virtual bool close_requested() = 0;
  virtual void destroyed() = 0;
  // Focus, blur, resize and move (close requests and destruction have their own calls above).
  virtual void window_event(WindowEvent event) = 0;
  virtual void page_load(const PageLoad& load) = 0;
  virtual NewWindowResponse new_window(const NewWindowRequest& request) = 0;
  virtual bool navigation(const std::string& url) = 0;
  virtual void document_title_changed(const std::string& title) = 0;
  virtual bool download_requested(DownloadRequest& request) = 0;
  virtual void download_finished(const DownloadFinished& finished) = 0;
};

struct BackendWindowSpec {
  WindowAttributes attributes;       // handlers inside are the program's; the backend calls `sink`
  std::string start_url;             // resolved: app pages on the app origin, external as given
  std::vector<std::string> init_scripts;  // document start, top frame, in order
  std::shared_ptr<WindowSink> sink;
};

class WindowImpl {
 public:
  virtual ~WindowImpl() = default;
  virtual const std::string& label() const = 0;
  virtual Result<void> center() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> set_title(const std::string& title) = 0;
  virtual Result<void> close() = 0;  // a close request, through the sink
  virtual Result<void> destroy() = 0;  // gone, without asking
  virtual Result<void> eval(const std::string& script) = 0;
  virtual Result<void> with_platform_webview(std::function<void(PlatformWebview&)> fn) = 0;
  // Calls `posted` exactly once, on the main thread.
  virtual void post_shared_buffer(SharedBufferPayload bytes, std::string header_json, SharedBufferPosted posted) = 0;
  virtual std::string url() const = 0;
  virtual std::uint64_t native_id() const = 0;
  virtual bool alive() const = 0;
  virtual bool visible() const = 0;  // shown (minimised counts as shown)
};

class TrayImpl {
 public:
  virtual ~TrayImpl() = default;
  virtual Result<void> set_tooltip(const std::string& text) = 0;
  virtual Result<void> set_visible(bool visible) = 0;
  // Whether the desktop shows the icon now: a tray has embedded it. Main thread.
  virtual bool embedded() const = 0;
};

// Answers requests for the local asset origin: path (with query) in, response out.
struct AssetResponse;
using AssetServer = std::function<AssetResponse(const std::string& path)>;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;
  // The origin pages of the embedded asset set are served from.
  virtual Origin app_origin() const = 0;
  virtual void set_asset_server(AssetServer server) = 0;
  // Where web views keep their storage (local storage, cookies, caches), given before the first
  // window; a backend without such storage, or a failed folder, keeps the engine's default.
  virtual void set_web_data_dir(Result<std::filesystem::path> dir) { (void)dir; }
  // Script run first in every document (top frame), before the core's own scripts: it provides
  // window.__PELORA_IPC__.post(command, payload, headers) -> Promise.
  virtual std::string bridge_script() const = 0;

  // Runs the event loop on the calling thread, which becomes the main thread. `on_start` runs on
  // it once the loop is running. Returns the exit code passed to quit().
  virtual int run(std::function<void()> on_start) = 0;
  // Starts without blocking, for stepping a backend by hand (the simulated one); others fail.
  virtual Result<void> start(std::function<void()> on_start) = 0;
  virtual void quit(int exit_code) = 0;
  // FIFO; false once the loop has ended.
  virtual bool post(Task task) = 0;
  virtual bool is_main_thread() const = 0;

  virtual Result<std::shared_ptr<WindowImpl>> create_window(BackendWindowSpec spec) = 0;
  virtual Result<std::shared_ptr<TrayImpl>> create_tray(TraySpec spec) = 0;
};

}  // namespace host
