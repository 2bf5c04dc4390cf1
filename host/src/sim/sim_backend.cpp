/*
 * Stands in for the desktop in tests: windows, web view, tray and main loop exist only in memory.
 * Calls from the host are recorded and may be made to fail, while the test plays the user and the
 * page by calling methods that pass events to the window's sink. Work for the main thread goes
 * through one task queue, which either run() drains until quit() or the test drains itself with
 * pump() after start(). The backend's mutex guards the queue and the lists of windows, and is
 * released while tasks and hooks run so that they can call back in.
 */
#include "host/sim/sim_backend.hpp"

#include <algorithm>

namespace host::sim {

// ---- PageAnswer ----

void PageAnswer::set(bool ok, const CallAnswer& value) {
  std::lock_guard lock(mutex_);
  // The first answer counts and later ones are ignored, so what a waiting test has read cannot
  // change under it.
  if (done_) return;
  done_ = true;
  answered_on_ = std::this_thread::get_id();
  ok_ = ok;
  // What the real page receives is text; the value is read back from it, as the page reads it.
  text_ = value.text();
  value_ = parse_json_text(text_);
  cv_.notify_all();
}
bool PageAnswer::done() const { std::lock_guard lock(mutex_); return done_; }
bool PageAnswer::ok() const { std::lock_guard lock(mutex_); return ok_; }
Json PageAnswer::value() const { std::lock_guard lock(mutex_); return value_; }
std::string PageAnswer::text() const { std::lock_guard lock(mutex_); return text_; }
std::thread::id PageAnswer::answered_on() const { std::lock_guard lock(mutex_); return answered_on_; }
// Returns false when the time runs out without an answer. The predicate also covers an answer that
// came before the wait began.
bool PageAnswer::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return done_; });
}

// ---- SimRequestBody ----

void SimRequestBody::read(std::size_t max_bytes, std::function<void(Result<Bytes>)> done) {
  // Noted even when the read is set to fail, so a test can see which limit the host asked for.
  asked_ = max_bytes;
  if (failure_) return done(Error{*failure_});
  // Cuts at the limit instead of failing: with 10 bytes and a limit of 4, the first 4 are
  // delivered. `done` is called before read() returns.
  auto end = bytes_.begin() + static_cast<std::ptrdiff_t>(std::min(max_bytes, bytes_.size()));
  done(Bytes(bytes_.begin(), end));
}

// ---- SimPlatformWebview ----

Result<void> SimPlatformWebview::set_browser_accelerator_keys_enabled(bool enabled) {
  if (fail_settings) return Error{"settings unavailable"};
  accelerator_keys_enabled = enabled;
  return {};
}

Result<void> SimPlatformWebview::add_permission_requested_handler(std::function<Result<void>(PermissionRequest&)> handler) {
  if (fail_permission_registration) return Error{"registration failed"};
  permission_handlers.push_back(std::move(handler));
  return {};
}

// ---- SimWindow ----

SimWindow::SimWindow(SimBackend& backend, BackendWindowSpec spec, std::uint64_t id)
    : backend_(backend), spec_(std::move(spec)), label_(spec_.attributes.label), id_(id), url_(spec_.start_url) {
  title_ = spec_.attributes.title.value_or("");
  visible_ = spec_.attributes.visible.value_or(true);
}

// The common path of the window operations. The call is logged and listed before the failure
// check, so a test sees attempts that were made to fail as well. The setters below change their
// state only when this succeeds.
Result<void> SimWindow::record(const std::string& operation) {
  if (!alive_) return Error{"window not found"};
  backend_.log("window " + label_ + ": " + operation);
  operations_.push_back(operation);
  if (failing_.count(operation)) return Error{operation + " failed"};
  return {};
}

Result<void> SimWindow::center() { return record("center"); }
Result<void> SimWindow::show() {
  auto r = record("show");
  if (r) visible_ = true;
  return r;
}
Result<void> SimWindow::hide() {
  auto r = record("hide");
  if (r) visible_ = false;
  return r;
}
Result<void> SimWindow::minimize() {
  auto r = record("minimize");
  if (r) minimized_ = true;
  return r;
}
Result<void> SimWindow::unminimize() {
  auto r = record("unminimize");
  if (r) minimized_ = false;
  return r;
}
Result<void> SimWindow::set_focus() {
  auto r = record("set_focus");
  if (r) focused_ = true;
  return r;
}
Result<void> SimWindow::set_title(const std::string& title) {
  auto r = record("set_title");
  if (r) title_ = title;
  return r;
}
// Success means that the request was delivered, not that the window is gone: the sink may refuse,
// and the window then stays open.
Result<void> SimWindow::close() {
  auto r = record("close");
  if (!r) return r;
  request_close();
  return {};
}
Result<void> SimWindow::destroy() {
  if (!alive_) return Error{"window not found"};
  // Cleared before the sink is told, so a call made from within destroyed() already finds the
  // window gone and a second destroy() cannot notify twice.
  alive_ = false;
  backend_.log("window " + label_ + ": destroyed");
  if (spec_.sink) spec_.sink->destroyed();
  return {};
}
Result<void> SimWindow::eval(const std::string& script) {
  if (!alive_) return Error{"window not found"};
  if (failing_.count("eval")) return Error{"eval failed"};
  // Only the log line is shortened to 160 characters; scripts_ keeps the whole script for the
  // test.
  backend_.log("window " + label_ + ": eval " + script.substr(0, 160));
  std::lock_guard lock(posted_mutex_);
  scripts_.push_back(script);
  return {};
}
Result<void> SimWindow::with_platform_webview(std::function<void(PlatformWebview&)> fn) {
  auto r = record("with_platform_webview");
  if (!r) return r;
  fn(platform_);
  return {};
}
void SimWindow::post_shared_buffer(SharedBufferPayload bytes, std::string header_json, SharedBufferPosted posted) {
  // The lambda gathers every outcome in one place, so `posted` is called exactly once. It also
  // ends the lock's scope first, which lets the callback post again or read the buffers without a
  // deadlock.
  auto outcome = [&]() -> Result<void> {
    if (!alive_) return shared_buffer_dropped("the window's web view is gone");
    if (failing_.count("post_shared_buffer")) {
      return shared_buffer_error(shared_buffer_codes::post_failed, "the simulated page refused the post");
    }
    // As on the real desktop, only a document of the app origin takes buffers; to any other the
    // post goes out and nobody receives it.
    auto page = parse_url(url_);
    if (!page || !same_origin(*page, backend_.app_origin())) return {};
    auto kind = shared_buffer_kind(header_json);
    if (!kind) return shared_buffer_error(shared_buffer_codes::post_failed, "the header is not a JSON object");
    std::lock_guard lock(posted_mutex_);
    // The limit applies to each kind separately and counts only posts the page has not released.
    std::size_t held = 0;
    for (const auto& post : buffers_) held += post.kind == *kind && !post.released ? 1 : 0;
    if (held >= SHARED_BUFFER_SLOTS_PER_KIND) return shared_buffers_exhausted(*kind, held);
    // Released posts stay in the list, so the last id plus one is always unused: after 1, 2 and 3
    // the next is 4, even when 2 has been released.
    std::uint64_t id = buffers_.empty() ? 1 : buffers_.back().id + 1;
    // The page's copy, as the real transport makes one: the poster's bytes are not kept.
    buffers_.push_back({id, Bytes(bytes.bytes().begin(), bytes.bytes().end()), std::move(header_json), std::move(*kind), !page_holds_buffers_});
    return {};
  }();
  posted(std::move(outcome));
}
// Affects later posts only. While holding is off, a post is marked released as it arrives and
// takes up no slot.
void SimWindow::hold_shared_buffers(bool hold) {
  std::lock_guard lock(posted_mutex_);
  page_holds_buffers_ = hold;
}
// True once for each held post; an unknown id or a second release gives false.
bool SimWindow::release_shared_buffer(std::uint64_t id) {
  std::lock_guard lock(posted_mutex_);
  for (auto& post : buffers_) {
    if (post.id != id || post.released) continue;
    post.released = true;
    return true;
  }
  return false;
}
std::size_t SimWindow::held_shared_buffers(const std::string& kind) const {
  std::lock_guard lock(posted_mutex_);
  std::size_t held = 0;
  for (const auto& post : buffers_) held += post.kind == kind && !post.released ? 1 : 0;
  return held;
}
std::string SimWindow::url() const { return url_; }

std::vector<std::string> SimWindow::scripts() const {
  std::lock_guard lock(posted_mutex_);
  return scripts_;
}
std::vector<SharedBufferPost> SimWindow::shared_buffers() const {
  std::lock_guard lock(posted_mutex_);
  return buffers_;
}

void SimWindow::start_load() {
  if (alive_ && spec_.sink) spec_.sink->page_load(PageLoad{PageLoadEvent::Started, url_});
}
// Tells the sink that a new document has taken the place of the old one. This is separate from the
// Started and Finished events, so a test can stop a load between the steps.
void SimWindow::commit_load() {
  if (alive_ && spec_.sink) spec_.sink->window_event(WindowEvent{WindowEvent::Kind::DocumentReplaced});
}
void SimWindow::finish_load() {
  if (alive_ && spec_.sink) spec_.sink->page_load(PageLoad{PageLoadEvent::Finished, url_});
}
// The three steps in the order of a complete load; all of them report the current url_.
void SimWindow::reload() {
  start_load();
  commit_load();
  finish_load();
}

void SimWindow::gain_focus() {
  if (!alive_) return;
  focused_ = true;
  if (spec_.sink) spec_.sink->window_event(WindowEvent{WindowEvent::Kind::Focused});
}
void SimWindow::lose_focus() {
  if (!alive_) return;
  focused_ = false;
  if (spec_.sink) spec_.sink->window_event(WindowEvent{WindowEvent::Kind::Unfocused});
}
// Only the event is sent; no size is stored here. move_to() treats the position in the same way.
void SimWindow::resize_to(PhysicalSize inner_size) {
  if (alive_ && spec_.sink) spec_.sink->window_event(WindowEvent::resized(inner_size));
}
void SimWindow::move_to(PhysicalPosition outer_position) {
  if (alive_ && spec_.sink) spec_.sink->window_event(WindowEvent::moved(outer_position));
}

// Plays a call from the page now shown. The answer may still be open on return: the test waits on
// it, or pumps the queue until it is done.
std::shared_ptr<PageAnswer> SimWindow::invoke(const std::string& command, Json args, Headers headers) {
  return invoke_from(url_, command, std::move(args), std::move(headers));
}
std::shared_ptr<PageAnswer> SimWindow::invoke_raw(const std::string& command, Bytes body, Headers headers) {
  return invoke_from(url_, command, std::move(body), std::move(headers));
}
// Takes the address separately, so a test can play a call from a page other than the one the
// window shows.
std::shared_ptr<PageAnswer> SimWindow::invoke_from(const std::string& page_url, const std::string& command,
                                                   decltype(PageCall::body) body, Headers headers) {
  auto answer = std::make_shared<PageAnswer>();
  if (!alive_ || !spec_.sink) {
    answer->set(false, Json("window not found"));
    return answer;
  }
  // The closure shares ownership of the answer, so a late reply still has somewhere to go after
  // the test has let go of its pointer.
  PageCall call{command, std::move(body), std::move(headers), page_url,
                [answer](bool ok, const CallAnswer& value) { answer->set(ok, value); }};
  spec_.sink->page_call(std::move(call));
  return answer;
}

NewWindowResponse SimWindow::request_new_window(NewWindowRequest request) {
  if (!alive_ || !spec_.sink) return NewWindowResponse::deny();
  // Filled in here, so whatever opener the test put into the request is replaced by the window's
  // current address.
  request.opener_url = url_;
  return spec_.sink->new_window(request);
}

bool SimWindow::navigate(const std::string& url) {
  if (!alive_ || !spec_.sink) return false;
  // The sink decides first. When it refuses, the address, the error page and the recovery state
  // stay as they were.
  if (!spec_.sink->navigation(url)) return false;
  url_ = url;
  error_page_.clear();
  // Tells the recovery logic about the new page before the sink hears of the new document. Only
  // the commit is played; a test that needs the load events calls start_load() and finish_load()
  // itself.
  recovery_.page_committed();
  commit_load();
  return true;
}

// Plays a crash of the page's process. The recovery logic chooses from the backend's clock, so a
// test with a fake clock controls which case is reached.
void SimWindow::end_web_process() {
  if (!alive_) return;
  backend_.log("window " + label_ + ": web process ended");
  switch (recovery_.terminated(backend_.clock().steady_now())) {
    case WebProcessRecovery::Action::Reload:
      // Added directly rather than through record(), so this step cannot be made to fail and is
      // not logged as an operation.
      operations_.push_back("web_process_reload");
      reload();
      break;
    case WebProcessRecovery::Action::ShowErrorPage:
      operations_.push_back("web_process_error_page");
      // The error page is built from the failed address, so this has to come before url_ is
      // replaced.
      error_page_ = web_process_error_page(url_);
      url_ = "about:blank";
      reload();
      break;
    case WebProcessRecovery::Action::Nothing:
      break;
  }
}

void SimWindow::set_document_title(const std::string& title) {
  if (alive_ && spec_.sink) spec_.sink->document_title_changed(title);
}

// True only when the window was destroyed. A sink that answers true to close_requested() keeps it
// open; a window without a sink closes at once.
bool SimWindow::request_close() {
  if (!alive_) return false;
  if (spec_.sink && spec_.sink->close_requested()) return false;
  (void)destroy();
  return true;
}

PermissionRequest SimWindow::request_permission(PermissionKind kind, const std::string& uri) {
  PermissionRequest request{kind, uri, PermissionState::Default};
  // The handlers run in the order they were added and share one request, so a later one sees, and
  // may replace, the decision of an earlier one. Without handlers the state stays Default.
  for (auto& handler : platform_.permission_handlers) (void)handler(request);
  return request;
}

bool SimWindow::request_download(DownloadRequest& request) {
  return alive_ && spec_.sink && spec_.sink->download_requested(request);
}
// Unlike the request, this is passed on after the window is destroyed too, since a download can
// end later than its window.
void SimWindow::finish_download(const DownloadFinished& finished) {
  if (spec_.sink) spec_.sink->download_finished(finished);
}

// ---- SimTray ----

Result<void> SimTray::set_tooltip(const std::string& text) {
  spec_.tooltip = text;
  return {};
}
Result<void> SimTray::set_visible(bool visible) {
  visible_ = visible;
  return {};
}
void SimTray::click_menu_item(const std::string& id) {
  if (spec_.on_menu_event) spec_.on_menu_event(id);
}
void SimTray::icon_event(const TrayIconEvent& event) {
  if (spec_.on_icon_event) spec_.on_icon_event(event);
}
void SimTray::set_embedded(bool embedded) {
  // Only a real change is reported; setting the same state again is silent.
  if (embedded_ == embedded) return;
  embedded_ = embedded;
  if (spec_.on_embedded_changed) spec_.on_embedded_changed(embedded);
}

// ---- SimBackend ----

SimBackend::SimBackend() : main_thread_(std::this_thread::get_id()) {}

void SimBackend::set_asset_server(AssetServer server) { asset_server_ = std::move(server); }

std::string SimBackend::bridge_script() const {
  // The simulated engine runs no script; pages are played by tests through SimWindow.
  return "/* simulated bridge */";
}

int SimBackend::run(std::function<void()> on_start) {
  {
    std::lock_guard lock(mutex_);
    // The thread that runs the loop becomes the main thread, even if another one built the
    // backend.
    main_thread_ = std::this_thread::get_id();
  }
  // Called without the lock, because start-up code may post tasks or create windows, and both take
  // it.
  on_start();
  std::unique_lock lock(mutex_);
  while (!exit_code_) {
    cv_.wait(lock, [&] { return exit_code_.has_value() || !tasks_.empty(); });
    // The exit code is checked before each task: if the second of three queued tasks quits, the
    // third is not run.
    while (!tasks_.empty() && !exit_code_) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  loop_ended_ = true;
  std::deque<Task> dropped;
  // The remaining tasks move to a local that is destroyed after the unlock below, so their
  // destructors can use the backend. From here on post() refuses new ones.
  dropped.swap(tasks_);
  auto code = *exit_code_;
  lock.unlock();
  return code;
}

// Returns as soon as on_start has run. No loop is started; the test drives the queue with pump()
// or pump_until() on this thread.
Result<void> SimBackend::start(std::function<void()> on_start) {
  {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
  }
  on_start();
  return {};
}

void SimBackend::quit(int exit_code) {
  std::lock_guard lock(mutex_);
  // The first exit code stands; later calls do not replace it.
  if (!exit_code_) exit_code_ = exit_code;
  cv_.notify_all();
}

// False once the loop has ended, which tells the caller that the task will not run.
bool SimBackend::post(Task task) {
  std::lock_guard lock(mutex_);
  if (loop_ended_) return false;
  tasks_.push_back(std::move(task));
  cv_.notify_all();
  return true;
}

bool SimBackend::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_thread_;
}

// Runs until the queue is empty, including tasks posted by the tasks it runs, and returns how many
// ran. Unlike run() it does not look at the exit code.
std::size_t SimBackend::pump() {
  std::size_t ran = 0;
  std::unique_lock lock(mutex_);
  while (!tasks_.empty()) {
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    ++ran;
    lock.lock();
  }
  return ran;
}

// Alternates between draining the queue and testing `done`, which is called without the lock.
// Between rounds it sleeps until a task arrives, so a change made without posting one is noticed
// at the next task or at the deadline.
bool SimBackend::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    pump();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) {
      lock.unlock();
      // A task may have arrived just as the time ran out, so the queue is drained once more before
      // the final verdict.
      pump();
      return done();
    }
  }
}

void SimBackend::end_loop() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    loop_ended_ = true;
    dropped.swap(tasks_);
  }
  // Destroyed outside the lock: a dropped closure answers whoever waits on it.
}

void SimBackend::log(const std::string& line) const {
  if (log_) std::fprintf(log_, "[sim] %s\n", line.c_str());
}

std::optional<int> SimBackend::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// Labels set to fail are refused before a window exists, so nothing is listed and no id is used
// up.
Result<std::shared_ptr<WindowImpl>> SimBackend::create_window(BackendWindowSpec spec) {
  std::shared_ptr<SimWindow> window;
  std::function<void(SimWindow&)> hook;
  {
    std::lock_guard lock(mutex_);
    const auto& label = spec.attributes.label;
    if (failing_windows_.count(label) || (failing_window_matcher_ && failing_window_matcher_(label)))
      return Error{"failed to create window " + label};
    // Has to come before the window is made: `label` refers into `spec`, which is moved away on
    // the next line.
    if (log_) std::fprintf(log_, "[sim] window %s created at %s\n", label.c_str(), spec.start_url.c_str());
    window = std::make_shared<SimWindow>(*this, std::move(spec), next_id_++);
    windows_.push_back(window);
    hook = window_created_hook_;
  }
  // Outside the lock: the hook may look windows up.
  if (hook) hook(*window);
  return std::shared_ptr<WindowImpl>(window);
}

Result<std::shared_ptr<TrayImpl>> SimBackend::create_tray(TraySpec spec) {
  std::lock_guard lock(mutex_);
  if (fail_tray_) return Error{"tray unavailable"};
  if (log_) std::fprintf(log_, "[sim] tray %s created\n", spec.id.c_str());
  // Only the tray created last is remembered; an earlier one lives on only through its other
  // owners.
  tray_ = std::make_shared<SimTray>(std::move(spec), tray_host_);
  return std::shared_ptr<TrayImpl>(tray_);
}

std::shared_ptr<SimWindow> SimBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  // Searches from the newest and skips destroyed windows, so a label that is used again finds its
  // present window.
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
    if ((*it)->label() == label && (*it)->alive()) return *it;
  return nullptr;
}

// Includes destroyed windows, in order of creation, so a test can still examine what happened to
// them.
std::vector<std::shared_ptr<SimWindow>> SimBackend::all_windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

std::vector<std::string> SimBackend::created_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& window : windows_) labels.push_back(window->label());
  return labels;
}

std::shared_ptr<SimTray> SimBackend::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

AssetResponse SimBackend::fetch_asset(const std::string& path) const {
  return asset_server_ ? asset_server_(path) : AssetResponse{};
}

}  // namespace host::sim
