#pragma once
// The clipboard, notifications and start-at-log-in entries of the simulated desktop: they keep
// what the program gave them for the test to read, and can be made to fail.
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/notifications.hpp"

namespace platform::sim {

class SimClipboard final : public Clipboard {
 public:
  void read_text(std::function<void(Result<std::string>)> done) override;
  Result<void> write_text(const std::string& text) override;
  Result<void> write_image(const RgbaImage& image) override;

  std::optional<std::string> text() const;
  std::optional<RgbaImage> image() const;
  void set_text(std::string text);  // another program copied it
  void fail_with(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::optional<RgbaImage> image_;
  std::optional<std::string> failure_;
};

class SimNotifications final : public Notifications {
 public:
  Result<void> show(const Notification& notification) override;
  Result<void> cancel(std::int32_t id) override;
  void set_action_handler(std::function<void(std::int32_t id)> handler) override;

  std::vector<Notification> shown() const;  // in order, what the service was handed
  std::vector<std::int32_t> cancelled() const;
  // The user clicks the notification; false when nobody listens.
  bool click(std::int32_t id);
  void fail_with(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  std::vector<Notification> shown_;
  std::vector<std::int32_t> cancelled_;
  std::function<void(std::int32_t)> handler_;
  std::optional<std::string> failure_;
};

class SimAutostart final : public Autostart {
 public:
  Result<bool> is_enabled(const std::string& app_name) override;
  Result<void> enable(const std::string& app_name, const std::vector<std::string>& args) override;
  Result<void> disable(const std::string& app_name) override;

  // The entries by application name, with their arguments.
  std::map<std::string, std::vector<std::string>> entries() const;
  void fail_with(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> entries_;
  std::optional<std::string> failure_;
};

}  // namespace platform::sim
