#pragma once
// A small service on the session bus for tests: it owns a name, answers each method call with
// what the test gives, records the calls and sends signals when asked. Its own connection and a
// thread of its own run it, so the code under test meets it as it would meet another program.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelora::testing {

class RecordingDbusService {
 public:
  struct Call {
    std::string method;
    std::string parameters;  // as g_variant_print writes them
  };
  // Answers a call with a value of the method's reply type (null for none); fills `error` to fail it.
  using Reply = std::function<GVariant*(const std::string& method, GVariant* parameters, std::string& error)>;

  RecordingDbusService(std::string name, std::string path, std::string interface_xml, Reply reply)
      : name_(std::move(name)), path_(std::move(path)), xml_(std::move(interface_xml)), reply_(std::move(reply)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return owned_ || failed_; });
  }
  ~RecordingDbusService() {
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

  bool owned() const {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
  }
  // From now on calls are recorded and never answered, as by a service that hangs.
  void fall_silent() {
    std::lock_guard lock(mutex_);
    silent_ = true;
  }
  // Sends a signal of the service's interface from its object.
  void emit(const std::string& interface, const std::string& signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), interface.c_str(), signal.c_str(), parameters, nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  void run() {
    g_main_context_push_thread_default(context_);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    GDBusNodeInfo* node = connection_ ? g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr) : nullptr;
    guint object = 0, owner = 0;
    if (node) {
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      object = g_dbus_connection_register_object(connection_, path_.c_str(), node->interfaces[0], &vtable, this, nullptr, nullptr);
      owner = g_bus_own_name_on_connection(connection_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_REPLACE, on_acquired, on_lost,
                                           this, nullptr);
    } else {
      std::lock_guard lock(mutex_);
      failed_ = true;
      changed_.notify_all();
    }
    g_main_loop_run(loop_);
    for (auto* invocation : held_) g_object_unref(invocation);
    if (owner) g_bus_unown_name(owner);
    if (object) g_dbus_connection_unregister_object(connection_, object);
    if (node) g_dbus_node_info_unref(node);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_context_pop_thread_default(context_);
  }

  static void on_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<RecordingDbusService*>(data);
    std::lock_guard lock(self->mutex_);
    self->owned_ = true;
    self->changed_.notify_all();
  }
  static void on_lost(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<RecordingDbusService*>(data);
    std::lock_guard lock(self->mutex_);
    self->failed_ = !self->owned_;
    self->changed_.notify_all();
  }
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<RecordingDbusService*>(data);
    gchar* printed = g_variant_print(parameters, FALSE);
    bool silent = false;
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back({method, printed});
      silent = self->silent_;
      self->changed_.notify_all();
    }
    g_free(printed);
    if (silent) {
      self->held_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
      return;
    }
    std::string error;
    GVariant* answer = self->reply_(method, parameters, error);
    if (!error.empty()) g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", error.c_str());
    else g_dbus_method_invocation_return_value(invocation, answer);
  }

  std::string name_, path_, xml_;
  Reply reply_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool owned_ = false;
  bool failed_ = false;
  bool silent_ = false;
  std::vector<Call> calls_;
  std::vector<GDBusMethodInvocation*> held_;  // the service's thread only
};

// The notification service's interface, as much of it as the program uses.
inline constexpr const char* notifications_interface_xml = R"xml(
<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>)xml";

// A notification service that shows nothing: ids count from 1, a notification that replaces
// another keeps its id, and it reads markup.
inline RecordingDbusService::Reply notification_service_replies() {
  auto next = std::make_shared<std::uint32_t>(0);
  return [next](const std::string& method, GVariant* parameters, std::string&) -> GVariant* {
    if (method == "GetCapabilities") {
      const gchar* caps[] = {"body", "body-markup", "actions", nullptr};
      return g_variant_new("(^as)", caps);
    }
    if (method == "Notify") {
      std::uint32_t replaces = 0;
      g_variant_get_child(parameters, 1, "u", &replaces);
      return g_variant_new("(u)", replaces != 0 ? replaces : ++*next);
    }
    return nullptr;
  };
}

}  // namespace pelora::testing
