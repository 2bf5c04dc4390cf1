#include "host/window.hpp"

#include "app_shared.hpp"
#include "host/app.hpp"

namespace host {

namespace {
const std::string& empty_label() {
  static const std::string empty;
  return empty;
}
}  // namespace

Window::Window(std::shared_ptr<WindowImpl> impl, std::shared_ptr<AppShared> app)
    : impl_(std::move(impl)), app_(std::move(app)) {}

const std::string& Window::label() const { return impl_ ? impl_->label() : empty_label(); }

#define PELORA_WINDOW_OP(call)                                                     \
  if (!impl_ || !impl_->alive()) return Error{"window not found"};                 \
  if (app_ && !app_->environment.backend->is_main_thread())                        \
    return Error{"window operations must run on the main thread"};                 \
  return impl_->call;

Result<void> Window::center() { PELORA_WINDOW_OP(center()) }
Result<void> Window::show() { PELORA_WINDOW_OP(show()) }
Result<void> Window::hide() { PELORA_WINDOW_OP(hide()) }
Result<void> Window::minimize() { PELORA_WINDOW_OP(minimize()) }
Result<bool> Window::is_visible() const { PELORA_WINDOW_OP(visible()) }
Result<void> Window::unminimize() { PELORA_WINDOW_OP(unminimize()) }
Result<void> Window::set_focus() { PELORA_WINDOW_OP(set_focus()) }
Result<void> Window::set_title(const std::string& title) { PELORA_WINDOW_OP(set_title(title)) }
Result<void> Window::close() { PELORA_WINDOW_OP(close()) }
Result<void> Window::eval(const std::string& script) { PELORA_WINDOW_OP(eval(script)) }
Result<void> Window::with_platform_webview(std::function<void(PlatformWebview&)> fn) {
  PELORA_WINDOW_OP(with_platform_webview(std::move(fn)))
}

#undef PELORA_WINDOW_OP

void Window::post_shared_buffer(Bytes bytes, std::string header_json, SharedBufferPosted posted) {
  post_shared_buffer(std::make_shared<const Bytes>(std::move(bytes)), std::move(header_json), std::move(posted));
}

void Window::post_shared_buffer(SharedBufferPayload bytes, std::string header_json, SharedBufferPosted posted) {
  if (!impl_ || !impl_->alive()) {
    posted(shared_buffer_dropped("window not found"));
    return;
  }
  if (app_ && !app_->environment.backend->is_main_thread()) {
    posted(Error{"window operations must run on the main thread"});
    return;
  }
  impl_->post_shared_buffer(std::move(bytes), std::move(header_json), std::move(posted));
}

std::string Window::url() const { return impl_ ? impl_->url() : std::string(); }
std::uint64_t Window::native_id() const { return impl_ ? impl_->native_id() : 0; }
AppHandle Window::app() const { return AppHandle(app_); }

WindowBuilder::WindowBuilder(const AppHandle& app, std::string label, WebviewUrl url) : app_(app.shared()) {
  attributes_.label = std::move(label);
  attributes_.url = std::move(url);
}

WindowBuilder& WindowBuilder::title(std::string title) { attributes_.title = std::move(title); return *this; }
WindowBuilder& WindowBuilder::icon(Image icon) { attributes_.icon = std::move(icon); return *this; }
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
  attributes_.inner_size = Size{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
  attributes_.min_inner_size = Size{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::position(double x, double y) {
  attributes_.position = Position{x, y};
  return *this;
}
WindowBuilder& WindowBuilder::center() { attributes_.centered = true; return *this; }
WindowBuilder& WindowBuilder::resizable(bool on) { attributes_.resizable = on; return *this; }
WindowBuilder& WindowBuilder::decorations(bool on) { attributes_.decorations = on; return *this; }
WindowBuilder& WindowBuilder::visible(bool on) { attributes_.visible = on; return *this; }
WindowBuilder& WindowBuilder::background_color(Color color) { attributes_.background_color = color; return *this; }
WindowBuilder& WindowBuilder::drag_and_drop(bool on) { attributes_.drag_and_drop = on; return *this; }
WindowBuilder& WindowBuilder::opener_environment(std::shared_ptr<void> environment) {
  attributes_.opener_environment = std::move(environment);
  return *this;
}
WindowBuilder& WindowBuilder::on_new_window(std::function<NewWindowResponse(const NewWindowRequest&)> handler) {
  attributes_.on_new_window = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_download(std::function<bool(DownloadRequest&)> requested,
                                          std::function<void(const DownloadFinished&)> finished) {
  attributes_.on_download_requested = std::move(requested);
  attributes_.on_download_finished = std::move(finished);
  return *this;
}
WindowBuilder& WindowBuilder::on_page_load(std::function<void(Window&, const PageLoad&)> handler) {
  attributes_.on_page_load = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_navigation(std::function<bool(const std::string&)> handler) {
  attributes_.on_navigation = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_document_title_changed(std::function<void(Window&, const std::string&)> handler) {
  attributes_.on_document_title_changed = std::move(handler);
  return *this;
}

Result<Window> WindowBuilder::build() {
  if (!app_) return Error{"no application"};
  return app_->create_window(attributes_);
}

}  // namespace host
