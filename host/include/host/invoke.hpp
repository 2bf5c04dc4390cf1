#pragma once
// One call from a page. Copies share the call; the first answer wins, later ones are ignored, and a
// call whose last copy goes away unanswered is rejected, so no page ever waits for ever.
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <variant>

#include "host/authority.hpp"
#include "host/call_answer.hpp"
#include "host/channel.hpp"
#include "host/json.hpp"
#include "host/result.hpp"
#include "host/types.hpp"
#include "host/window.hpp"

namespace host {

class AppHandle;

struct InvokeShared;

class Invoke {
 public:
  Invoke(std::string command, std::variant<Json, Bytes> body, Headers headers, Window window,
         CallResponder respond, AccessDecision decision = {});

  const std::string& command() const;
  const std::variant<Json, Bytes>& body() const;
  const Json* json_body() const;   // null when the body is raw bytes
  const Bytes* raw_body() const;   // null when the body is JSON
  std::optional<std::string> header(std::string_view name) const;
  const Headers& headers() const;
  Window& window() const;
  const std::string& webview_label() const;
  AppHandle app() const;
  const AccessDecision& access() const;

  // A required argument read from the JSON body, strictly (read_json): no number is narrowed,
  // rounded or taken from another JSON type.
  template <typename T>
  Result<T> arg(const std::string& key) const {
    const Json* body = json_body();
    if (body == nullptr || !body->is_object() || !body->contains(key)) return missing_key(key);
    auto read = read_json<T>((*body)[key]);
    if (!read) return invalid_arg(key, read.message());
    return read;
  }

  // An optional argument: absent or null is none.
  template <typename T>
  Result<std::optional<T>> optional_arg(const std::string& key) const {
    const Json* body = json_body();
    if (body == nullptr || !body->is_object() || !body->contains(key) || (*body)[key].is_null())
      return std::optional<T>();
    auto read = read_json<T>((*body)[key]);
    if (!read) return invalid_arg(key, read.message());
    return std::optional<T>(std::move(*read));
  }

  // The channel the page passed as argument `key` ({"__channel": id}); none when the argument is
  // absent or null. Its messages go to the calling window's current document only.
  Result<std::optional<Channel>> channel(const std::string& key) const;

  // Managed state registered with the application, or "state not managed".
  template <typename T>
  Result<std::shared_ptr<T>> state(const std::string& argument = "state") const {
    auto found = std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
    if (!found) return state_not_managed(argument);
    return found;
  }

  void resolve(Json value) const;
  // A record whose keys reach the page in the order they were inserted.
  void resolve_ordered(const OrderedJson& value) const;
  // JSON text that reaches the page as it stands; text that is not JSON rejects the call.
  void resolve_json_text(std::string text) const;
  void reject(Json error) const;
  void reject(const std::string& error) const { reject(Json(error)); }
  void reject(const char* error) const { reject(Json(error)); }
  template <typename T>
  void answer(const Result<T>& result) const {
    if (!result.ok()) return reject(result.message());
    if constexpr (std::is_same_v<T, Json>) resolve(result.value());
    else resolve(Json(result.value()));
  }
  void answer(const Result<void>& result) const {
    if (!result.ok()) return reject(result.message());
    resolve(nullptr);
  }
  bool answered() const;

 private:
  Error missing_key(const std::string& key) const;
  Error invalid_arg(const std::string& key, const std::string& what) const;
  Error state_not_managed(const std::string& argument) const;
  std::shared_ptr<void> find_state(std::type_index type) const;

  std::shared_ptr<InvokeShared> shared_;
};

}  // namespace host
