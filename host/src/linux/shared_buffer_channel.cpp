#include "shared_buffer_channel.hpp"

#include <gio/gunixfdlist.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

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

namespace {

// Below this the copy costs less than the hand-over to the copying thread and back.
constexpr std::size_t COPY_IN_PLACE_BELOW = 256 * 1024;

// One post between its slot's reservation and its sending.
struct SlotFill {
  std::uint64_t post_id = 0;
  std::span<std::uint8_t> slot;
  SharedBufferPayload bytes;
  std::string header_json;
  SharedBufferPosted posted;
};

}  // namespace

struct WebKitSharedBufferChannel::State {
  WebKitWebView* view = nullptr;
  std::shared_ptr<Clock> clock;
  SharedBufferPool pool;
  GCancellable* cancellable = g_cancellable_new();
  gulong message_handler = 0;
  gulong terminated_handler = 0;
  guint timer = 0;
  std::weak_ptr<State> self;

  // The copying thread and its queue; `copying` (main thread) counts the posts handed to it
  // that have not come back, so that a small post never overtakes them.
  std::thread copier;
  std::mutex copy_mutex;
  std::condition_variable copy_wake;
  std::deque<SlotFill> to_copy;
  bool stopping = false;
  std::size_t copying = 0;

  State(WebKitWebView* web_view, std::shared_ptr<Clock> channel_clock, SharedBufferPoolOptions options)
      : view(WEBKIT_WEB_VIEW(g_object_ref(web_view))), clock(std::move(channel_clock)), pool(clock, options) {}

  ~State() {
    std::deque<SlotFill> unsent;
    if (copier.joinable()) {
      {
        std::lock_guard lock(copy_mutex);
        stopping = true;
        unsent.swap(to_copy);
      }
      copy_wake.notify_one();
      copier.join();
    }
    for (auto& fill : unsent) {
      fill.posted(shared_buffer_dropped("the web view went away"));
    }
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

// Sends a filled slot to the page; `posted` learns the outcome.
void send_filled(const std::shared_ptr<State>& state, SlotFill fill) {
  fill.bytes.reset();
  auto post = state->pool.filled(fill.post_id);
  if (!post) {
    fill.posted(shared_buffer_dropped("the post was withdrawn"));
    return;
  }
  GUnixFDList* fds = nullptr;
  if (post->fd >= 0) {
    fds = g_unix_fd_list_new();
    GError* error = nullptr;
    if (g_unix_fd_list_append(fds, post->fd, &error) < 0) {
      auto failure = shared_buffer_error(shared_buffer_codes::post_failed, error->message);
      g_error_free(error);
      g_object_unref(fds);
      state->pool.send_failed(post->post_id);
      fill.posted(std::move(failure));
      return;
    }
  }
  GVariant* parameters = g_variant_new(protocol::POST_TYPE, static_cast<guint64>(post->post_id),
                                       static_cast<guint32>(post->slot), static_cast<guint32>(post->generation),
                                       static_cast<guint64>(post->capacity), static_cast<guint64>(post->size),
                                       fill.header_json.c_str(), fds != nullptr ? TRUE : FALSE);
  WebKitUserMessage* message = fds != nullptr ? webkit_user_message_new_with_fd_list(protocol::POST, parameters, fds)
                                              : webkit_user_message_new(protocol::POST, parameters);
  if (fds != nullptr) g_object_unref(fds);
  webkit_web_view_send_message_to_page(state->view, message, state->cancellable, on_answer,
                                       new Pending{state, post->post_id});
  arm_timer(state);
  fill.posted({});
}

// A fill the copying thread has done, on its way back to the main thread.
struct Copied {
  StateHandle state;
  SlotFill fill;
};

gboolean on_copied(gpointer data) {
  auto& copied = *static_cast<Copied*>(data);
  auto state = copied.state.lock();
  if (!state) {
    copied.fill.posted(shared_buffer_dropped("the web view went away"));
    return G_SOURCE_REMOVE;
  }
  --state->copying;
  send_filled(state, std::move(copied.fill));
  return G_SOURCE_REMOVE;
}

// The copying thread: it touches only the slot memory and the payload of each fill, never the
// pool, which stays with the main thread. The slot's mapping outlives the copy: the pool leaves a
// filling slot alone, and the channel joins this thread before the pool goes.
void copy_slots(State& state) {
  for (;;) {
    SlotFill fill;
    {
      std::unique_lock lock(state.copy_mutex);
      state.copy_wake.wait(lock, [&] { return state.stopping || !state.to_copy.empty(); });
      if (state.stopping) return;
      fill = std::move(state.to_copy.front());
      state.to_copy.pop_front();
    }
    if (!fill.slot.empty()) std::memcpy(fill.slot.data(), fill.bytes.data(), fill.slot.size());
    fill.bytes.reset();  // the payload's memory goes back here, not on the main thread
    g_idle_add_full(G_PRIORITY_DEFAULT, on_copied, new Copied{state.self, std::move(fill)},
                    [](gpointer data) { delete static_cast<Copied*>(data); });
  }
}

void copy_elsewhere(const std::shared_ptr<State>& state, SlotFill fill) {
  if (!state->copier.joinable()) state->copier = std::thread(copy_slots, std::ref(*state));
  ++state->copying;
  {
    std::lock_guard lock(state->copy_mutex);
    state->to_copy.push_back(std::move(fill));
  }
  state->copy_wake.notify_one();
}

}  // namespace

WebKitSharedBufferChannel::WebKitSharedBufferChannel(WebKitWebView* view, SharedBufferChannelOptions options) {
  auto clock = options.clock ? options.clock : std::make_shared<SystemClock>();
  state_ = std::make_shared<State>(view, std::move(clock), options.pool);
  state_->self = state_;
  state_->message_handler = g_signal_connect(view, "user-message-received",
                                             G_CALLBACK(on_message), state_.get());
  state_->terminated_handler = g_signal_connect(view, "web-process-terminated",
                                                G_CALLBACK(on_terminated), state_.get());
  // Asked at once, so that a missing receiver is known by the time the page wants buffers.
  if (state_->pool.take_ping()) send_ping(state_);
}

WebKitSharedBufferChannel::~WebKitSharedBufferChannel() = default;

const SharedBufferPool& WebKitSharedBufferChannel::pool() const { return state_->pool; }

void WebKitSharedBufferChannel::post(SharedBufferPayload bytes, std::string header_json, SharedBufferPosted posted) {
  auto kind = shared_buffer_kind(header_json);
  if (!kind) {
    posted(shared_buffer_error(shared_buffer_codes::post_failed, "the header is not a JSON object"));
    return;
  }
  auto reserved = state_->pool.reserve(bytes.size(), *kind);
  if (!reserved) {
    if (state_->pool.take_ping()) send_ping(state_);
    posted(reserved.error());
    return;
  }
  SlotFill fill{reserved->post_id, reserved->memory, std::move(bytes), std::move(header_json), std::move(posted)};
  if (fill.slot.size() < COPY_IN_PLACE_BELOW && state_->copying == 0) {
    if (!fill.slot.empty()) std::memcpy(fill.slot.data(), fill.bytes.data(), fill.slot.size());
    send_filled(state_, std::move(fill));
    return;
  }
  copy_elsewhere(state_, std::move(fill));
}

}  // namespace host::gtk
