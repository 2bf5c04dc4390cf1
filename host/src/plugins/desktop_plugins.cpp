// The plugins over the desktop's own services: clipboard, notifications and start at log-in.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "host/log.hpp"
#include "host/plugins/plugins.hpp"
#include "image_module.hpp"

namespace host::plugins {

namespace {

Error unsupported(const std::string& what) { return Error{what + " is not supported on this desktop"}; }

class ClipboardPlugin final : public Plugin {
 public:
  std::string name() const override { return "clipboard-manager"; }

  bool invoke(const std::string& command, Invoke& call) override {
    auto clipboard = call.app().services().clipboard;
    if (command == "read_text") {
      if (!clipboard) call.reject(unsupported("the clipboard").message);
      else clipboard->read_text([call](platform::Result<std::string> text) { call.answer(text); });
      return true;
    }
    if (command == "write_text") {
      auto text = call.arg<std::string>("text");
      if (!text) call.reject(text.message());
      else if (!clipboard) call.reject(unsupported("the clipboard").message);
      else call.answer(clipboard->write_text(*text));
      return true;
    }
    if (command == "write_image") {
      auto image = image_argument(call.app(), call.json_body(), "image");
      if (!image) call.reject(image.message());
      else if (!clipboard) call.reject(unsupported("the clipboard").message);
      else call.answer(clipboard->write_image({image->width, image->height, std::move(image->rgba)}));
      return true;
    }
    return false;
  }
};

// Notifications keep what the page sent with each one, to give it back when the user clicks it.
class NotificationPlugin final : public Plugin {
 public:
  explicit NotificationPlugin(NotificationOptions options) : options_(options) {}
  ~NotificationPlugin() override {
    if (service_) service_->set_action_handler({});
  }

  std::string name() const override { return "notification"; }

  Result<void> setup(AppHandle& app, const Json&) override {
    service_ = app.services().notifications;
    app_name_ = app.context().package_info.name;
    // The service's thread may be in the handler while the plugin goes away: it holds the
    // plugin's records only weakly.
    if (service_) {
      service_->set_action_handler([weak = std::weak_ptr<Records>(records_)](std::int32_t id) {
        if (auto records = weak.lock()) records->action_performed(id);
      });
    }
    return {};
  }

  bool invoke(const std::string& command, Invoke& call) override {
    if (command == "is_permission_granted") {
      call.resolve(service_ != nullptr);
    } else if (command == "request_permission" || command == "permission_state") {
      call.resolve(service_ ? "granted" : "denied");
    } else if (command == "notify") {
      notify(call);
    } else if (command == "cancel") {
      cancel(call);
    } else if (command == "register_listener") {
      register_listener(call);
    } else if (command == "remove_listener") {
      auto id = call.arg<std::uint32_t>("channelId");
      if (!id) return call.reject(id.message()), true;
      std::lock_guard lock(records_->mutex);
      std::erase_if(records_->listeners, [&](const Channel& channel) { return channel.id() == *id; });
      call.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }

  std::optional<std::string> page_script() const override { return notification_page_script(options_.windows_form); }

 private:
  void notify(Invoke& call) {
    auto options = call.arg<Json>("options");
    if (!options) return call.reject(options.message());
    if (!options->is_object()) return call.reject("invalid args `options` for command `notify`: expected an object");
    if (!service_) return call.reject(unsupported("showing notifications").message);
    auto text = [&](const char* key) {
      return options->contains(key) && (*options)[key].is_string() ? (*options)[key].get<std::string>() : std::string();
    };
    platform::Notification notification;
    if (options->contains("id")) {
      auto id = read_json<std::int32_t>((*options)["id"]);
      if (!id) return call.reject("invalid args `options` for command `notify`: `id` must be a 32-bit integer");
      notification.id = *id;
    }
    notification.app_name = app_name_;
    notification.title = text("title");
    notification.body = text("body");
    notification.icon = text("icon");
    {
      std::lock_guard lock(records_->mutex);
      records_->sent[notification.id] = *options;
    }
    // The service may be slow to answer: the main thread does not wait for it.
    auto service = service_;
    (void)call.app().runtime().spawn_blocking([call, service, notification] {
      auto shown = service->show(notification);
      if (!shown) log::warn("notification {}: {}", notification.id, shown.message());
      call.answer(shown);
    });
  }

  void cancel(Invoke& call) {
    auto ids = call.arg<std::vector<std::int32_t>>("notifications");
    if (!ids) return call.reject(ids.message());
    if (!service_) return call.resolve(nullptr);
    {
      std::lock_guard lock(records_->mutex);
      for (auto id : *ids) records_->sent.erase(id);
    }
    auto service = service_;
    (void)call.app().runtime().spawn_blocking([call, service, ids = *ids] {
      for (auto id : ids)
        if (auto cancelled = service->cancel(id); !cancelled) log::warn("notification {}: {}", id, cancelled.message());
      call.resolve(nullptr);
    });
  }

  void register_listener(Invoke& call) {
    auto event = call.arg<std::string>("event");
    auto handler = call.channel("handler");
    if (!event) return call.reject(event.message());
    if (!handler) return call.reject(handler.message());
    if (!*handler) return call.reject("invalid args `handler` for command `register_listener`: a channel is required");
    if (*event == "actionPerformed") {
      std::lock_guard lock(records_->mutex);
      records_->listeners.push_back(**handler);
    }
    call.resolve(nullptr);
  }

  // What the page sent with each notification still shown, and who hears the clicks.
  struct Records {
    std::mutex mutex;
    std::map<std::int32_t, Json> sent;
    std::vector<Channel> listeners;

    void action_performed(std::int32_t id) {
      std::vector<Channel> hearers;
      Json notification;
      {
        std::lock_guard lock(mutex);
        auto found = sent.find(id);
        if (found == sent.end()) return;
        notification = found->second;
        hearers = listeners;
      }
      for (auto& listener : hearers) listener.send(notification);
    }
  };

  NotificationOptions options_;
  std::shared_ptr<platform::Notifications> service_;
  std::string app_name_;
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
};

class AutostartPlugin final : public Plugin {
 public:
  explicit AutostartPlugin(AutostartOptions options) : options_(std::move(options)) {}
  std::string name() const override { return "autostart"; }

  bool invoke(const std::string& command, Invoke& call) override {
    auto autostart = call.app().services().autostart;
    if (command != "is_enabled" && command != "enable" && command != "disable") return false;
    if (!autostart) return call.reject(unsupported("starting at log-in").message), true;
    if (command == "is_enabled") call.answer(autostart->is_enabled(options_.app_name));
    else if (command == "enable") call.answer(autostart->enable(options_.app_name, options_.args));
    else call.answer(autostart->disable(options_.app_name));
    return true;
  }

 private:
  AutostartOptions options_;
};

}  // namespace

std::unique_ptr<Plugin> clipboard() { return std::make_unique<ClipboardPlugin>(); }
std::unique_ptr<Plugin> notification(NotificationOptions options) { return std::make_unique<NotificationPlugin>(options); }
std::unique_ptr<Plugin> autostart(AutostartOptions options) { return std::make_unique<AutostartPlugin>(std::move(options)); }

}  // namespace host::plugins
