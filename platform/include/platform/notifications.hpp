#pragma once
// Desktop notifications: showing one, taking it back, and hearing that the user clicked one.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/result.hpp"

namespace platform {

struct Notification {
  std::int32_t id = 0;  // the program's own id for it
  std::string app_name;
  std::string title;
  std::string body;
  std::string icon;  // an address or icon name, or empty
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  // May wait for the desktop's notification service: call it off the main thread. A notification
  // with the id of one still shown replaces it.
  virtual Result<void> show(const Notification& notification) = 0;
  virtual Result<void> cancel(std::int32_t id) = 0;
  // Called with the program's id when the user clicks a notification, on a thread of the
  // service's own.
  virtual void set_action_handler(std::function<void(std::int32_t id)> handler) = 0;
};

// Text a notification service is safe to be handed: valid UTF-8 (anything else becomes U+FFFD),
// control characters other than line feed and tab dropped.
std::string notification_text(const std::string& text);

}  // namespace platform
