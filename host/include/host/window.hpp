#pragma once
// Windows and their web views. One window holds one web view; both share the label.
// Every operation here runs on the main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "host/json.hpp"
#include "host/result.hpp"
#include "host/shared_buffer_delivery.hpp"
#include "host/types.hpp"

namespace host {

class AppHandle;
class Window;
class WindowImpl;
struct AppShared;

// What a page asks for when it opens a window (window.open, a target=_blank link).
struct NewWindowRequest {
  std::string url;  // full serialised form
  std::optional<Position> position;
  std::optional<Size> size;
  // The requesting web view's environment; handed to the new window so both share one engine.
  std::shared_ptr<void> opener_environment;
  // The address of the document shown in the requesting web view, filled in by the backend (the
  // engines do not say which of its frames asked).
  std::string opener_url;
};

struct NewWindowResponse {
  enum class Kind { Deny, Create } kind = Kind::Deny;
  std::shared_ptr<WindowImpl> window;  // with Create: the window the page gets back
  static NewWindowResponse deny() { return {}; }
};

enum class PageLoadEvent { Started, Finished };

struct PageLoad {
  PageLoadEvent event;
  std::string url;
};

// A download the web view is about to start. The handler may change the destination and
// returns whether the download goes ahead.
struct DownloadRequest {
  std::string url;
  std::filesystem::path destination;
};

struct DownloadFinished {
  std::string url;
  std::optional<std::filesystem::path> path;
  bool success = false;
};

enum class PermissionKind { Microphone, Camera, Geolocation, Notifications, Other };
enum class PermissionState { Default, Allow, Deny };

struct PermissionRequest {
  PermissionKind kind = PermissionKind::Other;
  std::string uri;
  PermissionState state = PermissionState::Default;
};

// The engine-level web view, for settings that the portable window API does not cover.
class PlatformWebview {
 public:
  virtual ~PlatformWebview() = default;
  virtual Result<void> set_browser_accelerator_keys_enabled(bool enabled) = 0;
  // The handler decides each user-media or other permission request of this web view.
  // Leaving `state` at Default keeps the engine's own handling.
  virtual Result<void> add_permission_requested_handler(
      std::function<Result<void>(PermissionRequest&)> handler) = 0;
};

struct WebviewUrl {
  enum class Kind { App, External } kind = Kind::App;
  std::string value;  // App: path inside the asset set ("/auth", "updater.html"); External: full URL
  static WebviewUrl app(std::string path) { return {Kind::App, std::move(path)}; }
  static WebviewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

// What happens to a window, as every backend reports it to the window-event hooks.
struct WindowEvent {
  // DocumentReplaced: a new document committed in the web view (a navigation, a reload, the
  // reload after the web process died), so whatever the old document set going is orphaned. A
  // move within the same document (history API, fragment) is not one.
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved, DocumentReplaced };
  explicit WindowEvent(Kind event_kind) : kind(event_kind) {}
  static WindowEvent resized(PhysicalSize inner_size) {
    WindowEvent event{Kind::Resized};
    event.size = inner_size;
    return event;
  }
  static WindowEvent moved(PhysicalPosition outer_position) {
    WindowEvent event{Kind::Moved};
    event.position = outer_position;
    return event;
  }

  Kind kind;
  PhysicalSize size;          // Resized: the new size of the window's inside
  PhysicalPosition position;  // Moved: the new place of the window's outer top-left corner
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

// The events a window's own page receives for its focus, blur, resize and move; resized carries
// {"width", "height"} and moved {"x", "y"}, in physical pixels.
inline constexpr const char* window_focus_event = "window://focus";
inline constexpr const char* window_blur_event = "window://blur";
inline constexpr const char* window_resized_event = "window://resized";
inline constexpr const char* window_moved_event = "window://moved";

struct WindowAttributes {
  std::string label;
  WebviewUrl url;
  std::optional<std::string> title;
  std::optional<Image> icon;
  std::optional<Size> inner_size;
  std::optional<Size> min_inner_size;
  std::optional<Position> position;
  bool centered = false;
  std::optional<bool> resizable;
  std::optional<bool> decorations;
  std::optional<bool> visible;
  std::optional<Color> background_color;
  std::optional<bool> drag_and_drop;  // the framework's own file-drop handler
  std::shared_ptr<void> opener_environment;

  std::function<NewWindowResponse(const NewWindowRequest&)> on_new_window;
  std::function<bool(DownloadRequest&)> on_download_requested;
  std::function<void(const DownloadFinished&)> on_download_finished;
  std::function<void(Window&, const PageLoad&)> on_page_load;
  std::function<bool(const std::string& url)> on_navigation;
  std::function<void(Window&, const std::string& title)> on_document_title_changed;
};

// A cheap handle on a window. Operations on a window that is gone fail with "window not found".
class Window {
 public:
  Window() = default;
  Window(std::shared_ptr<WindowImpl> impl, std::shared_ptr<AppShared> app);

  const std::string& label() const;
  bool valid() const { return impl_ != nullptr; }

  Result<void> center();
  Result<void> show();
  Result<void> hide();
  Result<void> minimize();
  Result<void> unminimize();
  Result<bool> is_visible() const;  // shown, minimised or not
  Result<void> set_focus();
  Result<void> set_title(const std::string& title);
  Result<void> close();  // an ordinary close request: the window-event hook may prevent it
  Result<void> eval(const std::string& script);  // fire and forget
  Result<void> with_platform_webview(std::function<void(PlatformWebview&)> fn);
  // Hands `bytes` to the page as a buffer shared read-only with it, with `header_json` (a JSON
  // object) as its data. Returns at once; `posted` gets the outcome, on the main thread.
  void post_shared_buffer(Bytes bytes, std::string header_json, SharedBufferPosted posted);
  // The same with bytes the caller keeps a share of (SharedBufferPayload).
  void post_shared_buffer(SharedBufferPayload bytes, std::string header_json, SharedBufferPosted posted);
  // The address of the document the web view shows: a navigation that has started but not
  // committed does not change it.
  std::string url() const;
  std::uint64_t native_id() const;

  AppHandle app() const;
  std::shared_ptr<WindowImpl> impl() const { return impl_; }

 private:
  std::shared_ptr<WindowImpl> impl_;
  std::shared_ptr<AppShared> app_;
};

class WindowBuilder {
 public:
  WindowBuilder(const AppHandle& app, std::string label, WebviewUrl url);

  WindowBuilder& title(std::string title);
  WindowBuilder& icon(Image icon);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& min_inner_size(double width, double height);
  WindowBuilder& position(double x, double y);
  WindowBuilder& center();
  WindowBuilder& resizable(bool on);
  WindowBuilder& decorations(bool on);
  WindowBuilder& visible(bool on);
  WindowBuilder& background_color(Color color);
  WindowBuilder& drag_and_drop(bool on);
  WindowBuilder& opener_environment(std::shared_ptr<void> environment);
  WindowBuilder& on_new_window(std::function<NewWindowResponse(const NewWindowRequest&)> handler);
  WindowBuilder& on_download(std::function<bool(DownloadRequest&)> requested,
                             std::function<void(const DownloadFinished&)> finished);
  WindowBuilder& on_page_load(std::function<void(Window&, const PageLoad&)> handler);
  WindowBuilder& on_navigation(std::function<bool(const std::string&)> handler);
  WindowBuilder& on_document_title_changed(std::function<void(Window&, const std::string&)> handler);

  const WindowAttributes& attributes() const { return attributes_; }
  Result<Window> build();

 private:
  std::shared_ptr<AppShared> app_;
  WindowAttributes attributes_;
};

}  // namespace host
