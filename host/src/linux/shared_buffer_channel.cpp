#include "shared_buffer_channel.hpp"

#include <gio/gunixfdlist.h>

#include <algorithm>
#include <chrono>

#include "host/json.hpp"
#include "shared_buffer_protocol.hpp"

#ifndef PELORA_WEB_EXTENSION_DIR
#error "PELORA_WEB_EXTENSION_DIR must name the directory of the web-process extension"
#endif

namespace host::gtk {

namespace protocol = shared_buffer_protocol;

std::string shared_buffer_extension_directory() { return PELORA_WEB_EXTENSION_DIR; }

void install_shared_buffer_receiver(WebKitWebContext* context, const std::string& directory) {
  webkit_web_context_set_web_extensions_directory(context, directory.c_str());
}

void prepare_shared_buffers(WebKitWebContext* context) {
  install_shared_buffer_receiver(context, shared_buffer_extension_directory());
}

std::unique_ptr<SharedBufferChannel> make_shared_buffer_channel(WebKitWebView* view) {
  return std::make_unique<WebKitSharedBufferChannel>(view);
}

struct WebKitSharedBufferChannel::State {
  WebKitWebView* view = nullptr;
  std::shared_ptr<Clock> clock;
  SharedBufferPool pool;
  GCancellable* cancellable = g_cancellable_new();
  gulong message_handler = 0;
  gulong terminated_handler = 0;
  guint timer = 0;

  State(WebKitWebView* web_view, std::shared_ptr<Clock> channel_clock, SharedBufferPoolOptions options)
      : view(WEBKIT_WEB_VIEW(g_object_ref(web_view))), clock(std::move(channel_clock)), pool(clock, options) {}

  ~State() {
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (timer != 0) g_source_remove(timer);
    g_signal_handler_disconnect(view, message_handler);
    g_signal_handler_disconnect(view, terminated_handler);
    g_object_unref(view);
  }
};

namespace {

using State = WebKitSharedBufferChannel::State;
using StateHandle = std::weak_ptr<State>;

// What an answer from the page is for: a post, or a ping when post_id is 0.
struct Pending {
  StateHandle state;
  std::uint64_t post_id = 0;
};

gboolean on_timer(gpointer data);
void on_answer(GObject* source, GAsyncResult* result, gpointer data);

void arm_timer(const std::shared_ptr<State>& state) {
  if (state->timer != 0) {
    g_source_remove(state->timer);
    state->timer = 0;
  }
  auto next = state->pool.next_deadline();
  if (!next) return;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - state->clock->steady_now());
  auto delay = static_cast<guint>(std::clamp<std::int64_t>(wait.count(), 0, 60'000));
  state->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, delay, on_timer, new StateHandle(state),
                                    [](gpointer data) { delete static_cast<StateHandle*>(data); });
}

gboolean on_timer(gpointer data) {
  auto state = static_cast<StateHandle*>(data)->lock();
  if (!state) return G_SOURCE_REMOVE;
  state->timer = 0;
  state->pool.expire();
  arm_timer(state);
  return G_SOURCE_REMOVE;
}

void send_ping(const std::shared_ptr<State>& state) {
  webkit_web_view_send_message_to_page(state->view, webkit_user_message_new(protocol::PING, nullptr),
                                       state->cancellable, on_answer, new Pending{state, 0});
  arm_timer(state);
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  WebKitUserMessage* answer = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  auto state = pending->state.lock();
  if (!state) {
    if (error != nullptr) g_error_free(error);
    if (answer != nullptr) g_object_unref(answer);
    return;
  }
  if (answer == nullptr) {
    // Nobody in the page handles our messages: the extension is not loaded in its process.
    // Any other failure means no process to answer (it went, or the page closed): the slot is
    // free and must be mapped again, and a ping's deadline decides on its own.
    if (g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE)) {
      state->pool.receiver_missing();
    }
    if (pending->post_id != 0) state->pool.send_failed(pending->post_id);
    g_error_free(error);
  } else {
    const char* name = webkit_user_message_get_name(answer);
    GVariant* parameters = webkit_user_message_get_parameters(answer);
    if (g_strcmp0(name, protocol::HELLO) == 0 && parameters != nullptr &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::HELLO_TYPE))) {
      guint64 instance = 0;
      g_variant_get(parameters, protocol::HELLO_TYPE, &instance);
      state->pool.receiver_started(instance);
    } else if (g_strcmp0(name, protocol::POSTED) == 0 && parameters != nullptr &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::POSTED_TYPE))) {
      gboolean held = FALSE;
      g_variant_get(parameters, protocol::POSTED_TYPE, &held);
      state->pool.delivered(pending->post_id, held != FALSE);
    } else if (g_strcmp0(name, protocol::REJECTED) == 0) {
      const char* reason = nullptr;
      if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::REJECTED_TYPE))) {
        g_variant_get(parameters, "(&s)", &reason);
      }
      g_debug("shared buffers: the page rejected post %" G_GUINT64_FORMAT ": %s", pending->post_id,
              reason != nullptr ? reason : "?");
      state->pool.rejected(pending->post_id);
    }
    g_object_unref(answer);
  }
  arm_timer(state);
}

gboolean on_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto& state = *static_cast<State*>(data);
  const char* name = webkit_user_message_get_name(message);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  guint64 value = 0;
  if (g_strcmp0(name, protocol::RELEASE) == 0) {
    if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::RELEASE_TYPE))) {
      g_variant_get(parameters, protocol::RELEASE_TYPE, &value);
      state.pool.released(value);
    }
    return TRUE;
  }
  if (g_strcmp0(name, protocol::HELLO) == 0) {
    if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::HELLO_TYPE))) {
      g_variant_get(parameters, protocol::HELLO_TYPE, &value);
      state.pool.receiver_started(value);
    }
    return TRUE;
  }
  return FALSE;
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<State*>(data)->pool.receiver_lost();
}

}  // namespace

WebKitSharedBufferChannel::WebKitSharedBufferChannel(WebKitWebView* view, SharedBufferChannelOptions options) {
  auto clock = options.clock ? options.clock : std::make_shared<SystemClock>();
  state_ = std::make_shared<State>(view, std::move(clock), options.pool);
  state_->message_handler = g_signal_connect(view, "user-message-received",
                                             G_CALLBACK(on_message), state_.get());
  state_->terminated_handler = g_signal_connect(view, "web-process-terminated",
                                                G_CALLBACK(on_terminated), state_.get());
  // Asked at once, so that a missing receiver is known by the time the page wants buffers.
  if (state_->pool.take_ping()) send_ping(state_);
}

WebKitSharedBufferChannel::~WebKitSharedBufferChannel() = default;

const SharedBufferPool& WebKitSharedBufferChannel::pool() const { return state_->pool; }

Result<void> WebKitSharedBufferChannel::post(const Bytes& bytes, const std::string& header_json) {
  return post(std::span<const std::uint8_t>(bytes), header_json);
}

Result<void> WebKitSharedBufferChannel::post(std::span<const std::uint8_t> bytes, const std::string& header_json) {
  if (!Json::accept(header_json)) {
    return make_error(std::string(SHARED_BUFFER_INVALID_HEADER) + ": the header is not JSON");
  }
  auto post = state_->pool.begin_post(bytes);
  if (!post) {
    if (state_->pool.take_ping()) send_ping(state_);
    return post.error();
  }

  GUnixFDList* fds = nullptr;
  if (post->fd >= 0) {
    fds = g_unix_fd_list_new();
    GError* error = nullptr;
    if (g_unix_fd_list_append(fds, post->fd, &error) < 0) {
      std::string text = std::string(SHARED_BUFFER_POST_FAILED) + ": " + error->message;
      g_error_free(error);
      g_object_unref(fds);
      state_->pool.send_failed(post->post_id);
      return make_error(text);
    }
  }
  GVariant* parameters = g_variant_new(protocol::POST_TYPE, static_cast<guint64>(post->post_id),
                                       static_cast<guint32>(post->slot), static_cast<guint32>(post->generation),
                                       static_cast<guint64>(post->capacity), static_cast<guint64>(post->size),
                                       header_json.c_str(), fds != nullptr ? TRUE : FALSE);
  WebKitUserMessage* message = fds != nullptr ? webkit_user_message_new_with_fd_list(protocol::POST, parameters, fds)
                                              : webkit_user_message_new(protocol::POST, parameters);
  if (fds != nullptr) g_object_unref(fds);
  webkit_web_view_send_message_to_page(state_->view, message, state_->cancellable,
                                       on_answer, new Pending{state_, post->post_id});
  arm_timer(state_);
  return {};
}

}  // namespace host::gtk
