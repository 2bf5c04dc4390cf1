#include "host/invoke.hpp"

#include <atomic>

#include "app_shared.hpp"

namespace host {

struct InvokeShared {
  std::string command;
  std::variant<Json, Bytes> body;
  Headers headers;
  Window window;
  CallResponder respond;
  AccessDecision decision;
  std::atomic<bool> answered{false};

  void answer(bool ok, CallAnswer value) {
    if (answered.exchange(true)) return;
    if (respond) respond(ok, std::move(value));
    respond = nullptr;
  }

  ~InvokeShared() {
    if (!answered.load()) answer(false, Json("command " + command + " was dropped without an answer"));
  }
};

Invoke::Invoke(std::string command, std::variant<Json, Bytes> body, Headers headers, Window window,
               CallResponder respond, AccessDecision decision)
    : shared_(std::make_shared<InvokeShared>()) {
  shared_->command = std::move(command);
  shared_->body = std::move(body);
  shared_->headers = std::move(headers);
  shared_->window = std::move(window);
  shared_->respond = std::move(respond);
  shared_->decision = std::move(decision);
}

const std::string& Invoke::command() const { return shared_->command; }
const std::variant<Json, Bytes>& Invoke::body() const { return shared_->body; }
const Json* Invoke::json_body() const { return std::get_if<Json>(&shared_->body); }
const Bytes* Invoke::raw_body() const { return std::get_if<Bytes>(&shared_->body); }
std::optional<std::string> Invoke::header(std::string_view name) const {
  return find_header(shared_->headers, name);
}
const Headers& Invoke::headers() const { return shared_->headers; }
Window& Invoke::window() const { return shared_->window; }
const std::string& Invoke::webview_label() const { return shared_->window.label(); }
AppHandle Invoke::app() const { return shared_->window.app(); }
const AccessDecision& Invoke::access() const { return shared_->decision; }

void Invoke::resolve(Json value) const { shared_->answer(true, std::move(value)); }
void Invoke::resolve_ordered(const OrderedJson& value) const { shared_->answer(true, CallAnswer::ordered(value)); }
void Invoke::resolve_json_text(std::string text) const {
  if (!Json::accept(text)) {
    shared_->answer(false, Json("command " + shared_->command + " answered with text that is not JSON"));
    return;
  }
  shared_->answer(true, CallAnswer::json_text(std::move(text)));
}
void Invoke::reject(Json error) const { shared_->answer(false, std::move(error)); }
bool Invoke::answered() const { return shared_->answered.load(); }

Result<std::optional<Channel>> Invoke::channel(const std::string& key) const {
  const Json* body = json_body();
  if (body == nullptr || !body->is_object() || !body->contains(key) || (*body)[key].is_null())
    return std::optional<Channel>();
  const Json& value = (*body)[key];
  auto id = value.is_object() ? value.find("__channel") : value.end();
  if (!value.is_object() || value.size() != 1 || id == value.end() || !id->is_number_unsigned())
    return invalid_arg(key, "expected a channel ({\"__channel\": id})");

  auto target = std::make_shared<ChannelTarget>();
  auto app = shared_->window.app();
  if (app.valid()) {
    auto shared = app.shared();
    target->app = shared;
    auto impl = shared_->window.impl();
    std::lock_guard lock(shared->mutex);
    auto window = shared->windows.find(shared_->window.label());
    auto document = shared->documents.find(shared_->window.label());
    // A caller whose window has gone since its call gets a channel that reaches nothing.
    if (impl && window != shared->windows.end() && window->second == impl && document != shared->documents.end()) {
      target->window = impl;
      target->document = document->second;
      target->document_at_call = document->second->load();
    }
  }
  return std::optional<Channel>(Channel(id->get<std::uint64_t>(), std::move(target)));
}

Error Invoke::missing_key(const std::string& key) const {
  const auto& name = shared_->command;
  return Error{"invalid args `" + key + "` for command `" + name + "`: command " + name +
               " missing required key " + key};
}

Error Invoke::invalid_arg(const std::string& key, const std::string& what) const {
  return Error{"invalid args `" + key + "` for command `" + shared_->command + "`: " + what};
}

Error Invoke::state_not_managed(const std::string& argument) const {
  return Error{"state not managed for field `" + argument + "` on command `" + shared_->command +
               "`. You must call `.manage()` before using this command"};
}

std::shared_ptr<void> Invoke::find_state(std::type_index type) const {
  auto app = shared_->window.app();
  if (!app.valid()) return nullptr;
  auto shared = app.shared();
  std::lock_guard lock(shared->mutex);
  auto it = shared->states.find(type);
  return it == shared->states.end() ? nullptr : it->second;
}

}  // namespace host
