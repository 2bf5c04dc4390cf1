// The "event" core module: pages listen to, stop listening to and emit events. Delivery to a page
// needs no registration here (every web view receives its events through the event script); a
// listen answers the id the page's listener is known by.
#include "event_module.hpp"

#include <atomic>
#include <cctype>

#include "host/app.hpp"

namespace host {

namespace {

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

Result<std::string> event_arg(const Invoke& call) {
  auto event = call.arg<std::string>("event");
  if (!event) return event.error();
  if (!valid_event_name(*event))
    return Error{"invalid event name: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed"};
  return event;
}

Json payload_arg(const Invoke& call) {
  const Json* body = call.json_body();
  if (body == nullptr || !body->is_object() || !body->contains("payload")) return nullptr;
  return (*body)["payload"];
}

// A label, or an object naming one ({"label": "main"}).
Result<std::string> target_arg(const Invoke& call) {
  const Json* body = call.json_body();
  if (body == nullptr || !body->is_object() || !body->contains("target"))
    return Error{"invalid args `target` for command `emit_to`: command emit_to missing required key target"};
  const Json& target = (*body)["target"];
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object() && target.contains("label") && target["label"].is_string())
    return target["label"].get<std::string>();
  return Error{"invalid args `target` for command `emit_to`: expected a window label"};
}

class EventModule final : public Plugin {
 public:
  std::string name() const override { return "event"; }

  bool invoke(const std::string& command, Invoke& call) override {
    if (command == "listen") {
      auto event = event_arg(call);
      if (!event) call.reject(event.message());
      else call.resolve(next_id_.fetch_add(1));
      return true;
    }
    if (command == "unlisten") {
      auto event = event_arg(call);
      if (!event) call.reject(event.message());
      else call.resolve(nullptr);
      return true;
    }
    if (command == "emit") {
      auto event = event_arg(call);
      if (!event) call.reject(event.message());
      else call.answer(call.app().emit(*event, payload_arg(call)));
      return true;
    }
    if (command == "emit_to") {
      auto event = event_arg(call);
      auto target = target_arg(call);
      if (!event) call.reject(event.message());
      else if (!target) call.reject(target.message());
      else call.answer(call.app().emit_to(*target, *event, payload_arg(call)));
      return true;
    }
    return false;
  }

 private:
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace

std::shared_ptr<Plugin> make_event_module() { return std::make_shared<EventModule>(); }

}  // namespace host
