// The receiving half of shared-buffer delivery, loaded into every web process of a context that
// installed it. For each page it maps the UI process's slots read-only (once per slot
// generation), copies a posted slot into an ArrayBuffer of the top document and dispatches
// "sharedbufferreceived" on its window.chrome.webview. The page's copy is its own: nothing it
// writes reaches the UI process. Each buffer counts as held until the page releases it, the
// collector finds it dropped, or the document goes away; the UI process hears of each release.
//
// The UI process gets the slot back as soon as it is copied (the answer to the post says so):
// what the page keeps is its own. A buffer the page gave back with releaseBuffer() carries a
// later post of the same size: a new ArrayBuffer for every frame has the engine zero-fill it and
// fault in its pages, tens of megabytes a frame at 4K, and makes the process grow while it
// streams. The page receives that object again, so a reference it kept past its release sees the
// later post; a buffer it has not released is never written to.
//
// Only documents of the app origin, which the UI process names when it loads the extension, get
// window.chrome.webview, and a post is delivered only while the top document is one of them.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include "shared_buffer_protocol.hpp"

extern const unsigned char pelora_chrome_webview_script[];
extern const std::size_t pelora_chrome_webview_script_size;

namespace {

namespace protocol = host::gtk::shared_buffer_protocol;

// The origin whose documents receive buffers; none until the UI process names it, and then
// nobody receives any.
struct AllowedOrigin {
  std::string scheme;
  std::string host;
  int port = -1;
};
std::optional<AllowedOrigin>& allowed_origin() {
  static std::optional<AllowedOrigin> origin;
  return origin;
}

std::optional<AllowedOrigin> origin_of(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return std::nullopt;
  std::optional<AllowedOrigin> origin;
  const char* host = g_uri_get_host(parsed);
  if (host != nullptr && *host != '\0') {
    gchar* scheme = g_ascii_strdown(g_uri_get_scheme(parsed), -1);
    gchar* lower_host = g_ascii_strdown(host, -1);
    origin = AllowedOrigin{scheme, lower_host, g_uri_get_port(parsed)};
    g_free(scheme);
    g_free(lower_host);
  }
  g_uri_unref(parsed);
  return origin;
}

// Scheme, host and port compared exactly, as the UI process compares them.
bool of_allowed_origin(const char* uri) {
  const auto& allowed = allowed_origin();
  auto origin = origin_of(uri);
  return allowed && origin && origin->scheme == allowed->scheme && origin->host == allowed->host &&
         origin->port == allowed->port;
}

struct Mapping {
  std::uint32_t generation = 0;
  const std::uint8_t* memory = nullptr;
  std::size_t capacity = 0;
};

void unmap(const Mapping& mapping) {
  if (mapping.memory != nullptr) ::munmap(const_cast<std::uint8_t*>(mapping.memory), mapping.capacity);
}

// What the page script gave back for the top document.
struct Document {
  JSCContext* context = nullptr;
  JSCValue* create = nullptr;   // (size) -> ArrayBuffer
  JSCValue* deliver = nullptr;  // (buffer, additionalData, postId)
  std::string uri;              // the document's address when it was committed
  std::deque<JSCValue*> released;  // buffers given back, the latest last, for later posts

  void clear() {
    for (JSCValue* buffer : released) g_object_unref(buffer);
    released.clear();
    g_clear_object(&create);
    g_clear_object(&deliver);
    g_clear_object(&context);
    uri.clear();
  }
};

struct PageReceiver {
  WebKitWebPage* page = nullptr;  // weak: the receiver goes when the page does
  std::uint64_t instance = 0;
  std::map<std::uint32_t, Mapping> mappings;
  Document document;
  std::set<std::uint64_t> held;  // posts the page has not given back

  ~PageReceiver() {
    for (const auto& [slot, mapping] : mappings) unmap(mapping);
    document.clear();
  }
};

std::map<std::uint64_t, PageReceiver*>& receivers() {
  static std::map<std::uint64_t, PageReceiver*> all;
  return all;
}

PageReceiver* find_receiver(std::uint64_t instance) {
  auto found = receivers().find(instance);
  return found == receivers().end() ? nullptr : found->second;
}

void send_release(PageReceiver& receiver, std::uint64_t post_id) {
  webkit_web_page_send_message_to_view(
      receiver.page,
      webkit_user_message_new(protocol::RELEASE, g_variant_new(protocol::RELEASE_TYPE, static_cast<guint64>(post_id))),
      nullptr, nullptr, nullptr);
}

// A few of each size the page streams (a video frame and a sound chunk) are enough to carry
// every post: the page gives each back before it takes the next.
constexpr std::size_t KEPT_FOR_LATER_POSTS = 4;

// releaseBuffer() (with the buffer) and the collector (without) both end here; only the first
// release of a post counts.
void release_from_page(double post_id, JSCValue* buffer, gpointer data) {
  PageReceiver* receiver = find_receiver(*static_cast<std::uint64_t*>(data));
  if (receiver == nullptr || !(post_id >= 1)) return;
  auto id = static_cast<std::uint64_t>(post_id);
  auto held = receiver->held.find(id);
  if (held == receiver->held.end()) return;
  receiver->held.erase(held);
  Document& document = receiver->document;
  if (buffer != nullptr && jsc_value_is_array_buffer(buffer) && document.context != nullptr &&
      jsc_value_get_context(buffer) == document.context) {
    document.released.push_back(JSC_VALUE(g_object_ref(buffer)));
    if (document.released.size() > KEPT_FOR_LATER_POSTS) {
      g_object_unref(document.released.front());
      document.released.pop_front();
    }
  }
  send_release(*receiver, id);
}

// The latest released buffer that still has `size` bytes (the page may have detached it), else
// a new one.
JSCValue* buffer_for(Document& document, std::size_t size) {
  for (auto kept = document.released.rbegin(); kept != document.released.rend(); ++kept) {
    if (jsc_value_array_buffer_get_size(*kept) != size) continue;
    JSCValue* buffer = *kept;
    document.released.erase(std::next(kept).base());
    return buffer;
  }
  return jsc_value_function_call(document.create, G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE);
}

void reply(WebKitUserMessage* message, const char* name, GVariant* parameters) {
  webkit_user_message_send_reply(message, webkit_user_message_new(name, parameters));
}

void reject(WebKitUserMessage* message, const std::string& reason) {
  reply(message, protocol::REJECTED, g_variant_new(protocol::REJECTED_TYPE, reason.c_str()));
}

bool clear_exception(JSCContext* context, const char* what) {
  JSCException* exception = jsc_context_get_exception(context);
  if (exception == nullptr) return false;
  g_warning("shared buffers: %s: %s", what, jsc_exception_get_message(exception));
  jsc_context_clear_exception(context);
  return true;
}

void receive_post(PageReceiver& receiver, WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::POST_TYPE))) {
    reject(message, "malformed post");
    return;
  }
  guint64 post_id = 0, capacity = 0, size = 0;
  guint32 slot = 0, generation = 0;
  const char* header = nullptr;
  gboolean with_fd = FALSE;
  g_variant_get(parameters, "(tuutt&sb)", &post_id, &slot, &generation, &capacity, &size, &header, &with_fd);

  if (with_fd) {
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    int fd = fds != nullptr && g_unix_fd_list_get_length(fds) > 0 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
    if (fd < 0) {
      reject(message, "no descriptor with the slot");
      return;
    }
    void* memory = ::mmap(nullptr, capacity, PROT_READ, MAP_SHARED, fd, 0);
    int mmap_errno = errno;
    ::close(fd);
    if (memory == MAP_FAILED) {
      reject(message, std::string("mmap failed: ") + std::strerror(mmap_errno));
      return;
    }
    auto& mapping = receiver.mappings[slot];
    unmap(mapping);
    mapping = Mapping{generation, static_cast<const std::uint8_t*>(memory), static_cast<std::size_t>(capacity)};
  }
  auto mapped = receiver.mappings.find(slot);
  if (mapped == receiver.mappings.end() || mapped->second.generation != generation || mapped->second.capacity < size) {
    reject(message, "slot not mapped");
    return;
  }
  Document& document = receiver.document;
  // The document that holds the page API is the one the top frame committed last (a new one
  // clears it), and it must be of the app origin.
  if (document.deliver == nullptr || !of_allowed_origin(document.uri.c_str())) {
    reply(message, protocol::POSTED, g_variant_new(protocol::POSTED_TYPE, FALSE));
    return;
  }

  // The engine's own ArrayBuffer, filled by one copy: the engine cannot take outside memory
  // (it must live in its cage), and a copy keeps the page's writes away from the UI process.
  JSCContext* context = document.context;
  JSCValue* buffer = buffer_for(document, static_cast<std::size_t>(size));
  gsize length = 0;
  void* data = buffer != nullptr && jsc_value_is_array_buffer(buffer) ? jsc_value_array_buffer_get_data(buffer, &length)
                                                                       : nullptr;
  if (clear_exception(context, "no buffer") || (data == nullptr && size > 0) || length != size) {
    if (buffer != nullptr) g_object_unref(buffer);
    reject(message, "no ArrayBuffer of " + std::to_string(size) + " bytes");
    return;
  }
  if (size > 0) std::memcpy(data, mapped->second.memory, size);
  JSCValue* additional = jsc_value_new_from_json(context, header);
  if (clear_exception(context, "header") || additional == nullptr) {
    if (additional != nullptr) g_object_unref(additional);
    additional = jsc_value_new_null(context);
  }

  receiver.held.insert(post_id);
  reply(message, protocol::POSTED, g_variant_new(protocol::POSTED_TYPE, TRUE));
  JSCValue* result = jsc_value_function_call(document.deliver, JSC_TYPE_VALUE, buffer, JSC_TYPE_VALUE, additional,
                                             G_TYPE_DOUBLE, static_cast<double>(post_id), G_TYPE_NONE);
  clear_exception(context, "delivery");
  if (result != nullptr) g_object_unref(result);
  g_object_unref(additional);
  g_object_unref(buffer);
}

gboolean user_message_received(WebKitWebPage*, WebKitUserMessage* message, gpointer data) {
  auto& receiver = *static_cast<PageReceiver*>(data);
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, protocol::POST) == 0) {
    receive_post(receiver, message);
    return TRUE;
  }
  if (g_strcmp0(name, protocol::PING) == 0) {
    reply(message, protocol::HELLO, g_variant_new(protocol::HELLO_TYPE, static_cast<guint64>(receiver.instance)));
    return TRUE;
  }
  return FALSE;
}

JSCValue* property(JSCValue* object, const char* name) {
  return object != nullptr && jsc_value_is_object(object) ? jsc_value_object_get_property(object, name) : nullptr;
}

void window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  PageReceiver* receiver = nullptr;
  for (auto& [instance, candidate] : receivers()) {
    if (candidate->page == page) receiver = candidate;
  }
  if (receiver == nullptr) return;

  // The old document's buffers can no longer be handed on: their slots go back.
  for (std::uint64_t post_id : receiver->held) send_release(*receiver, post_id);
  receiver->held.clear();
  receiver->document.clear();
  const char* uri = webkit_frame_get_uri(frame);
  if (!of_allowed_origin(uri)) return;

  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* script = reinterpret_cast<const char*>(pelora_chrome_webview_script);
  JSCValue* install = jsc_context_evaluate_with_source_uri(
      context, script, static_cast<gssize>(pelora_chrome_webview_script_size), "pelora-shared-buffers.js", 1);
  JSCValue* release = jsc_value_new_function(context, "releaseBuffer", G_CALLBACK(release_from_page),
                                             new std::uint64_t(receiver->instance),
                                             [](gpointer data) { delete static_cast<std::uint64_t*>(data); },
                                             G_TYPE_NONE, 2, G_TYPE_DOUBLE, JSC_TYPE_VALUE);
  JSCValue* api = install != nullptr && jsc_value_is_function(install)
                      ? jsc_value_function_call(install, JSC_TYPE_VALUE, release, G_TYPE_NONE)
                      : nullptr;
  JSCValue* create = property(api, "create");
  JSCValue* deliver = property(api, "deliver");
  clear_exception(context, "the page API did not install");
  if (create != nullptr && jsc_value_is_function(create) && deliver != nullptr && jsc_value_is_function(deliver)) {
    receiver->document = Document{context, create, deliver, uri};
  } else {
    if (create != nullptr) g_object_unref(create);
    if (deliver != nullptr) g_object_unref(deliver);
    g_object_unref(context);
  }
  if (api != nullptr) g_object_unref(api);
  g_object_unref(release);
  if (install != nullptr) g_object_unref(install);
}

void page_gone(gpointer data, GObject*) {
  auto* receiver = static_cast<PageReceiver*>(data);
  receivers().erase(receiver->instance);
  delete receiver;
}

std::uint64_t new_instance() {
  for (;;) {
    std::uint64_t instance = (static_cast<std::uint64_t>(g_random_int()) << 32) | g_random_int();
    if (instance != 0 && receivers().count(instance) == 0) return instance;
  }
}

void page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  auto* receiver = new PageReceiver;
  receiver->page = page;
  receiver->instance = new_instance();
  receivers()[receiver->instance] = receiver;
  g_object_weak_ref(G_OBJECT(page), page_gone, receiver);
  g_signal_connect(page, "user-message-received", G_CALLBACK(user_message_received), receiver);
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new(protocol::HELLO,
                              g_variant_new(protocol::HELLO_TYPE, static_cast<guint64>(receiver->instance))),
      nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* data) {
  auto* origin = const_cast<GVariant*>(data);
  if (origin != nullptr && g_variant_is_of_type(origin, G_VARIANT_TYPE_STRING)) {
    allowed_origin() = origin_of(g_variant_get_string(origin, nullptr));
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(window_object_cleared),
                   nullptr);
}
