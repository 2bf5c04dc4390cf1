#include "platform/sim/sim_desktop_services.hpp"

namespace platform::sim {

void SimClipboard::read_text(std::function<void(Result<std::string>)> done) {
  Result<std::string> answer = Error{"the clipboard holds no text"};
  {
    std::lock_guard lock(mutex_);
    if (failure_) answer = Error{*failure_};
    else if (text_) answer = *text_;
  }
  done(std::move(answer));
}

Result<void> SimClipboard::write_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (failure_) return Error{*failure_};
  text_ = text;
  image_.reset();
  return {};
}

Result<void> SimClipboard::write_image(const RgbaImage& image) {
  std::lock_guard lock(mutex_);
  if (failure_) return Error{*failure_};
  image_ = image;
  text_.reset();
  return {};
}

std::optional<std::string> SimClipboard::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::optional<RgbaImage> SimClipboard::image() const {
  std::lock_guard lock(mutex_);
  return image_;
}

void SimClipboard::set_text(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

void SimClipboard::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

Result<void> SimNotifications::show(const Notification& notification) {
  std::lock_guard lock(mutex_);
  if (failure_) return Error{*failure_};
  shown_.push_back(notification);
  return {};
}

Result<void> SimNotifications::cancel(std::int32_t id) {
  std::lock_guard lock(mutex_);
  if (failure_) return Error{*failure_};
  cancelled_.push_back(id);
  return {};
}

void SimNotifications::set_action_handler(std::function<void(std::int32_t id)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<Notification> SimNotifications::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::vector<std::int32_t> SimNotifications::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool SimNotifications::click(std::int32_t id) {
  std::function<void(std::int32_t)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (!handler) return false;
  handler(id);
  return true;
}

void SimNotifications::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

Result<bool> SimAutostart::is_enabled(const std::string& app_name) {
  std::lock_guard lock(mutex_);
  if (failure_) return Error{*failure_};
  return entries_.count(app_name) > 0;
}

Result<void> SimAutostart::enable(const std::string& app_name, const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  if (failure_) return Error{*failure_};
  entries_[app_name] = args;
  return {};
}

Result<void> SimAutostart::disable(const std::string& app_name) {
  std::lock_guard lock(mutex_);
  if (failure_) return Error{*failure_};
  entries_.erase(app_name);
  return {};
}

std::map<std::string, std::vector<std::string>> SimAutostart::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void SimAutostart::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

}  // namespace platform::sim
