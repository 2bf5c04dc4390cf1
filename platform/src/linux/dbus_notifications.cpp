// Notifications through the desktop's notification service (org.freedesktop.Notifications on the
// session bus). A thread of our own runs the loop that hears the service's signals.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/linux/linux_forms.hpp"

namespace platform::linux_forms {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";

std::string markup_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string error_text(GError* error, const std::string& fallback) {
  std::string text = error ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

class DbusNotifications final : public Notifications {
 public:
  explicit DbusNotifications(std::chrono::milliseconds timeout) : timeout_ms_(static_cast<int>(timeout.count())) {}
  ~DbusNotifications() override {
    std::unique_lock lock(mutex_);
    if (!loop_) return;
    lock.unlock();
    // Quit from inside the loop: a quit before the loop runs would be forgotten by it.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(quit, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  Result<void> show(const Notification& notification) override {
    auto bus = connection();
    if (!bus) return bus.error();
    std::uint32_t replaces = 0;
    {
      std::lock_guard lock(mutex_);
      if (auto found = server_ids_.find(notification.id); found != server_ids_.end()) replaces = found->second;
    }
    // Servers that read markup would take a message's "<" for it: its text is written escaped there.
    auto body = notification_text(notification.body);
    if (markup_) body = markup_escaped(body);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        *bus, service, object_path, service, "Notify",
        g_variant_new("(susssasa{sv}i)", notification_text(notification.app_name).c_str(), replaces,
                      notification_text(notification.icon).c_str(), notification_text(notification.title).c_str(),
                      body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms_, nullptr, &error);
    if (!reply) return Error{"the notification could not be shown: " + error_text(error, "no answer")};
    std::uint32_t server_id = 0;
    g_variant_get(reply, "(u)", &server_id);
    g_variant_unref(reply);
    std::lock_guard lock(mutex_);
    if (replaces && replaces != server_id) ids_.erase(replaces);
    server_ids_[notification.id] = server_id;
    ids_[server_id] = notification.id;
    return {};
  }

  Result<void> cancel(std::int32_t id) override {
    std::uint32_t server_id = 0;
    {
      std::lock_guard lock(mutex_);
      auto found = server_ids_.find(id);
      if (found == server_ids_.end()) return {};
      server_id = found->second;
      server_ids_.erase(found);
      ids_.erase(server_id);
    }
    auto bus = connection();
    if (!bus) return bus.error();
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(*bus, service, object_path, service, "CloseNotification",
                                                  g_variant_new("(u)", server_id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  timeout_ms_, nullptr, &error);
    if (!reply) return Error{"the notification could not be taken back: " + error_text(error, "no answer")};
    g_variant_unref(reply);
    return {};
  }

  void set_action_handler(std::function<void(std::int32_t id)> handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

 private:
  // The session bus with our signal subscriptions, set up once.
  Result<GDBusConnection*> connection() {
    std::unique_lock lock(mutex_);
    // Calls from other threads meanwhile wait for the one that sets the connection up.
    if (starting_) started_.wait(lock, [this] { return !starting_; });
    if (bus_) return bus_;
    if (!failure_.empty()) return Error{failure_};
    starting_ = true;
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { run_loop(); });
    started_.wait(lock, [this] { return bus_ != nullptr || !failure_.empty(); });
    if (!bus_) {
      lock.unlock();
      thread_.join();
      lock.lock();
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
      loop_ = nullptr;
      context_ = nullptr;
    }
    starting_ = false;
    started_.notify_all();
    if (!bus_) return Error{failure_};
    return bus_;
  }

  void run_loop() {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    guint actions = 0, closed = 0;
    bool markup = false;
    if (bus) {
      actions = g_dbus_connection_signal_subscribe(bus, service, service, "ActionInvoked", object_path, nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, on_action, this, nullptr);
      closed = g_dbus_connection_signal_subscribe(bus, service, service, "NotificationClosed", object_path, nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, on_closed, this, nullptr);
      GVariant* caps = g_dbus_connection_call_sync(bus, service, object_path, service, "GetCapabilities", nullptr,
                                                   G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms_,
                                                   nullptr, nullptr);
      if (caps) {
        GVariantIter* iter = nullptr;
        const gchar* cap = nullptr;
        g_variant_get(caps, "(as)", &iter);
        while (g_variant_iter_loop(iter, "&s", &cap))
          if (g_strcmp0(cap, "body-markup") == 0) markup = true;
        g_variant_iter_free(iter);
        g_variant_unref(caps);
      }
    }
    {
      std::lock_guard lock(mutex_);
      if (bus) {
        bus_ = bus;
        markup_ = markup;
      } else {
        failure_ = "no session bus for notifications: " + error_text(error, "unknown reason");
      }
    }
    started_.notify_all();
    if (!bus) {
      g_main_context_pop_thread_default(context_);
      return;
    }
    g_main_loop_run(loop_);
    g_dbus_connection_signal_unsubscribe(bus, actions);
    g_dbus_connection_signal_unsubscribe(bus, closed);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context_);
  }

  static void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
    auto* self = static_cast<DbusNotifications*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    std::uint32_t server_id = 0;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &server_id, &key);
    std::function<void(std::int32_t)> handler;
    std::int32_t id = 0;
    {
      std::lock_guard lock(self->mutex_);
      auto found = self->ids_.find(server_id);
      if (found == self->ids_.end()) return;
      id = found->second;
      handler = self->handler_;
    }
    if (handler) handler(id);
  }

  static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
    auto* self = static_cast<DbusNotifications*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    std::uint32_t server_id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &server_id, &reason);
    std::lock_guard lock(self->mutex_);
    auto found = self->ids_.find(server_id);
    if (found == self->ids_.end()) return;
    self->server_ids_.erase(found->second);
    self->ids_.erase(found);
  }

  const int timeout_ms_;
  std::mutex mutex_;
  std::condition_variable started_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GDBusConnection* bus_ = nullptr;
  bool markup_ = false;
  bool starting_ = false;
  std::string failure_;
  std::map<std::int32_t, std::uint32_t> server_ids_;
  std::map<std::uint32_t, std::int32_t> ids_;
  std::function<void(std::int32_t)> handler_;
};

}  // namespace

std::shared_ptr<Notifications> dbus_notifications(std::chrono::milliseconds call_timeout) {
  return std::make_shared<DbusNotifications>(call_timeout);
}

}  // namespace platform::linux_forms
