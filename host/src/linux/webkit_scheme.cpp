// The app origin's custom scheme: files of the asset set, served off the main thread, and the
// command channel's requests, decided by the core.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>

#include "gtk_backend.hpp"
#include "gtk_window.hpp"
#include "host/json.hpp"

namespace host::gtk {

namespace {
constexpr std::string_view command_path = "/__ipc/";
constexpr const char* key_header = "Pelora-Invoke-Key";
constexpr const char* length_header = "Pelora-Body-Length";

GQuark scheme_error_quark() { return g_quark_from_static_string("pelora-app-scheme"); }

void finish_error(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(scheme_error_quark(), 1, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type, const Headers& headers,
            const Bytes& body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  // fetch() reads the type from the headers only, not from the response's own content type.
  if (!content_type.empty() && !find_header(headers, "Content-Type"))
    soup_message_headers_append(soup_headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string percent_decode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = digit(text[i + 1]);
      int low = digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Headers request_headers(WebKitURISchemeRequest* request) {
  Headers out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return out;
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer data) {
        static_cast<Headers*>(data)->emplace_back(name, value);
      },
      &out);
  return out;
}

bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

struct AssetJob {
  WebKitURISchemeRequest* request;
  std::string path;
};

// One command request between its arrival and its answer. The request object belongs to the main
// thread; the answer may come from any thread.
struct PendingAnswer {
  PendingAnswer(std::shared_ptr<GtkBackend> owner, WebKitURISchemeRequest* pending, std::string cors_origin)
      : backend(std::move(owner)), request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(pending))), allow_origin(std::move(cors_origin)) {}
  ~PendingAnswer() {
    auto* held = request;
    if (backend->is_main_thread()) g_object_unref(held);
    else (void)backend->post([held] { g_object_unref(held); });
  }

  void answer(bool ok, const CallAnswer& value) {
    if (answered.exchange(true)) return;
    // The answer's text goes in as it stands, so that its keys keep their order.
    auto text = std::string(ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + value.text() + "}";
    Headers headers{{"Cache-Control", "no-store"}};
    if (!allow_origin.empty()) headers.emplace_back("Access-Control-Allow-Origin", allow_origin);
    finish(request, 200, "application/json", headers, text_bytes(text));
  }

  std::shared_ptr<GtkBackend> backend;
  WebKitURISchemeRequest* request;
  std::string allow_origin;
  std::atomic<bool> answered{false};
};

// The body of an allowed call, read from the engine's stream off the main thread (the engine's
// stream answers at once, so reading it on the main thread, even a chunk per dispatch, holds the
// loop for as long as the copying takes: seconds for a body of tens of MiB), and never past what
// the core asked for. The engine's stream is asked for only here, on the main thread: for some
// bodies merely asking is not safe, so a refused call's body is never touched.
class SchemeRequestBody final : public RequestBody, public std::enable_shared_from_this<SchemeRequestBody> {
 public:
  SchemeRequestBody(std::shared_ptr<GtkBackend> owner, WebKitURISchemeRequest* request)
      : backend_(std::move(owner)), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~SchemeRequestBody() override {
    auto* request = request_;
    auto* stream = stream_;
    auto release = [request, stream] {
      if (stream) g_object_unref(stream);
      g_object_unref(request);
    };
    if (backend_->is_main_thread()) release();
    else (void)backend_->post(release);
  }

  void read(std::size_t max_bytes, std::function<void(Result<Bytes>)> done) override {
    max_bytes_ = max_bytes;
    done_ = std::move(done);
    stream_ = webkit_uri_scheme_request_get_http_body(request_);
    if (!stream_) return finish({});
    // The task's callback comes back to this (the main) thread's context.
    auto* self = new std::shared_ptr<SchemeRequestBody>(shared_from_this());
    GTask* task = g_task_new(nullptr, nullptr, on_read, self);
    g_task_set_task_data(task, self, nullptr);
    g_task_run_in_thread(task, read_in_thread);
    g_object_unref(task);
  }

 private:
  static constexpr gsize chunk_bytes = 256 * 1024;

  // On a thread of GLib's pool; only this thread touches the stream and the bytes meanwhile.
  static void read_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto& body = **static_cast<std::shared_ptr<SchemeRequestBody>*>(data);
    while (body.bytes_.size() < body.max_bytes_) {
      gsize wanted = std::min<std::size_t>(chunk_bytes, body.max_bytes_ - body.bytes_.size());
      GError* error = nullptr;
      GBytes* chunk = g_input_stream_read_bytes(body.stream_, wanted, nullptr, &error);
      if (!chunk) {
        body.failure_ = error ? error->message : "unknown failure";
        if (error) g_error_free(error);
        break;
      }
      gsize size = 0;
      const auto* data_bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk, &size));
      if (size > 0) body.bytes_.insert(body.bytes_.end(), data_bytes, data_bytes + size);
      g_bytes_unref(chunk);
      if (size == 0) break;
    }
    g_task_return_boolean(task, TRUE);
  }

  static void on_read(GObject*, GAsyncResult*, gpointer data) {
    std::unique_ptr<std::shared_ptr<SchemeRequestBody>> self(static_cast<std::shared_ptr<SchemeRequestBody>*>(data));
    auto& body = **self;
    if (body.failure_) return body.finish(Error{*body.failure_});
    body.finish({});
  }

  void finish(Result<void> outcome) {
    if (stream_) g_input_stream_close(stream_, nullptr, nullptr);
    auto done = std::move(done_);
    if (!done) return;
    if (!outcome) done(outcome.error());
    else done(std::move(bytes_));
  }

  std::shared_ptr<GtkBackend> backend_;
  WebKitURISchemeRequest* request_;
  GInputStream* stream_ = nullptr;
  std::size_t max_bytes_ = 0;
  Bytes bytes_;
  std::optional<std::string> failure_;
  std::function<void(Result<Bytes>)> done_;
};
}  // namespace

void GtkBackend::handle_scheme_request(WebKitURISchemeRequest* request) {
  auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
  if (!url || !same_origin(*url, app_origin())) {
    finish_error(request, "not an address of the application");
    return;
  }
  if (url->path.starts_with(command_path)) {
    handle_command_request(request, percent_decode(std::string_view(url->path).substr(command_path.size())));
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    finish(request, 405, "text/plain", {}, text_bytes("method not allowed"));
    return;
  }
  std::string path = url->path.empty() ? "/" : url->path;
  if (!url->query.empty()) path += "?" + url->query;
  serve_asset_request(request, std::move(path));
}

void GtkBackend::serve_asset_request(WebKitURISchemeRequest* request, std::string path) {
  if (!asset_pool_) {
    // A few threads: pages ask for many files at once, and large ones take a while to decode.
    asset_pool_ = g_thread_pool_new(serve_on_pool, this, 4, FALSE, nullptr);
  }
  auto* job = new AssetJob{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), std::move(path)};
  g_thread_pool_push(asset_pool_, job, nullptr);
}

void GtkBackend::serve_on_pool(gpointer data, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  std::unique_ptr<AssetJob> job(static_cast<AssetJob*>(data));
  AssetServer server;
  {
    std::lock_guard lock(backend->mutex_);
    server = backend->asset_server_;
  }
  auto response = std::make_shared<AssetResponse>(server ? server(job->path) : AssetResponse{});
  auto* request = job->request;
  (void)backend->post([request, response] {
    if (response->status == 404 && response->body.empty()) {
      finish(request, 404, "text/plain", {}, text_bytes("not found"));
    } else {
      finish(request, response->status, response->content_type, response->headers, response->body);
    }
    g_object_unref(request);
  });
}

void GtkBackend::handle_command_request(WebKitURISchemeRequest* request, std::string command) {
  Headers headers = request_headers(request);
  auto origin_header = find_header(headers, "Origin");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string verb = method ? method : "GET";
  // A page of another origin asks first; it may send its call, which the core then refuses.
  std::string allow_origin = origin_header && !is_app_url(*origin_header) ? *origin_header : std::string();
  if (verb == "OPTIONS") {
    Headers answer{{"Access-Control-Allow-Origin", allow_origin.empty() ? "*" : allow_origin},
                   {"Access-Control-Allow-Methods", "POST"},
                   {"Access-Control-Max-Age", "600"}};
    if (auto asked = find_header(headers, "Access-Control-Request-Headers"))
      answer.emplace_back("Access-Control-Allow-Headers", *asked);
    finish(request, 204, "", answer, {});
    return;
  }
  if (verb != "POST") {
    finish(request, 405, "text/plain", {}, text_bytes("method not allowed"));
    return;
  }
  auto pending = std::make_shared<PendingAnswer>(shared_from_this(), request, allow_origin);
  auto window = window_for(webkit_uri_scheme_request_get_web_view(request));
  if (!window || !window->alive()) {
    pending->answer(false, Json("window not found"));
    return;
  }

  // Only a top-level document of the app origin holds the key. Without it the caller is a frame
  // or page of some other origin, whatever the web view shows at the top. The engine sends no
  // Origin header with a document's calls to its own scheme, or the app's own; a key that comes
  // with any other origin was taken out of the app's documents and opens nothing.
  auto given_key = find_header(headers, key_header);
  bool from_app_origin = !origin_header || is_app_url(*origin_header);
  bool keyed = from_app_origin && given_key && same_secret(*given_key, launch_key_);
  std::erase_if(headers, [](const auto& header) { return g_ascii_strcasecmp(header.first.c_str(), key_header) == 0; });
  // The bridge's word for the body's length is what the core knows as its declared length. A
  // caller that lies only has its call refused early, or read to the bound all the same.
  auto declared_length = find_header(headers, length_header);
  std::erase_if(headers, [](const auto& header) {
    return g_ascii_strcasecmp(header.first.c_str(), length_header) == 0 ||
           g_ascii_strcasecmp(header.first.c_str(), "Content-Length") == 0;
  });
  if (declared_length) headers.emplace_back("Content-Length", *declared_length);
  std::string view_url = window->url();
  std::string page_url;
  if (keyed || !is_app_url(view_url)) page_url = view_url;
  else if (origin_header && !is_app_url(*origin_header)) page_url = *origin_header;
  else page_url = "about:blank";

  PageCall call{std::move(command), std::make_shared<SchemeRequestBody>(shared_from_this(), request),
                std::move(headers), std::move(page_url), [pending](bool ok, CallAnswer value) {
                  auto& backend = pending->backend;
                  if (backend->is_main_thread()) {
                    pending->answer(ok, value);
                    return;
                  }
                  (void)backend->post([pending, ok, value = std::move(value)] { pending->answer(ok, value); });
                }};
  window->sink().page_call(std::move(call));
}

}  // namespace host::gtk
