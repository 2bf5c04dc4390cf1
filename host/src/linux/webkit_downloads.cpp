#include "webkit_downloads.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "gtk_backend.hpp"
#include "gtk_window.hpp"
#include "platform/random.hpp"

namespace host::gtk {

namespace {
struct DownloadState {
  GtkBackend* backend;
  std::weak_ptr<GtkWebWindow> window;
  std::string url;
  std::optional<std::filesystem::path> destination;
  // What the engine writes: a name of our own beside the destination, which takes the file's
  // name only once every byte is in. A failed or cancelled download never leaves part of a file
  // under the name the page was told, and the engine, which removes what it failed to write,
  // only ever removes a file it created itself.
  std::optional<std::filesystem::path> partial;
  bool approved = false;  // the handler let it go ahead; only then is its end reported
  bool failed = false;
};

DownloadState* state_of(WebKitDownload* download) {
  return static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), "pelora-download"));
}

bool taken(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error)) || error.value() == EACCES;
}

// The engine will not write over an existing file: it fails the download and removes the file it
// found. A destination that exists when the download starts gets the next free "name (n).ext".
std::filesystem::path free_destination(const std::filesystem::path& wanted) {
  if (!taken(wanted)) return wanted;
  std::string name = wanted.filename().string();
  auto dot = name.rfind('.');
  bool has_extension = dot != std::string::npos && dot != 0;
  std::string stem = has_extension ? name.substr(0, dot) : name;
  std::string extension = has_extension ? name.substr(dot) : "";
  for (unsigned n = 1;; ++n) {
    auto candidate = wanted.parent_path() / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!taken(candidate)) return candidate;
  }
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  auto* state = state_of(download);
  if (!state) return FALSE;
  auto window = state->window.lock();
  if (!window || !window->alive()) {
    webkit_download_cancel(download);
    return TRUE;
  }
  std::filesystem::path name = std::filesystem::path(suggested ? suggested : "").filename();
  if (name.empty()) name = "download";
  auto folder = state->backend->default_download_dir();
  DownloadRequest request{state->url, folder / name};
  if (!window->sink().download_requested(request)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  auto destination = request.destination.is_absolute() ? request.destination : folder / request.destination;
  destination = free_destination(destination);
  gchar* uri = g_filename_to_uri(destination.c_str(), nullptr, nullptr);
  state->approved = true;
  if (!uri) {
    state->failed = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  state->destination = destination;
  auto partial = destination.parent_path() / (".pelora-" + platform::uuid_v4() + ".part");
  gchar* partial_uri = g_filename_to_uri(partial.c_str(), nullptr, nullptr);
  g_free(uri);
  if (!partial_uri) {
    state->failed = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, partial_uri);
  g_free(partial_uri);
  state->partial = partial;
  return TRUE;
}

// The engine reports a download whose server closed the connection before the announced length
// as finished; its file is cut short. (With a content coding the length is the coded one, which
// says nothing about the bytes written.)
bool broke_off(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return false;
  guint64 announced = webkit_uri_response_get_content_length(response);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* coding = headers ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
  if (announced == 0 || (coding && g_ascii_strcasecmp(coding, "identity") != 0)) return false;
  return webkit_download_get_received_data_length(download) < announced;
}

// The finished file takes its name without replacing anything that appeared there meanwhile.
std::optional<std::filesystem::path> move_into_place(const std::filesystem::path& partial,
                                                     const std::filesystem::path& destination) {
  auto target = destination;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace rename: a hard link fails on an existing name too.
      if (::link(partial.c_str(), target.c_str()) == 0) {
        ::unlink(partial.c_str());
        return target;
      }
    }
    if (errno != EEXIST) return std::nullopt;
    target = free_destination(destination);
  }
  return std::nullopt;
}

void on_failed(WebKitDownload* download, GError*, gpointer) {
  if (auto* state = state_of(download)) state->failed = true;
}

void on_finished(WebKitDownload* download, gpointer) {
  auto* state = state_of(download);
  if (!state || !state->approved) return;
  // Reported once: the engine follows "failed" with "finished".
  state->approved = false;
  if (!state->failed && broke_off(download)) state->failed = true;
  auto path = state->destination;
  if (state->partial) {
    std::optional<std::filesystem::path> placed;
    if (!state->failed) placed = move_into_place(*state->partial, *state->destination);
    if (placed) path = placed;
    else state->failed = true;
    std::error_code ignored;
    std::filesystem::remove(*state->partial, ignored);
  }
  auto window = state->window.lock();
  if (!window || !window->alive()) return;
  window->sink().download_finished(DownloadFinished{state->url, path, !state->failed});
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  auto window = backend->window_for(webkit_download_get_web_view(download));
  if (!window) return;
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  auto* state = new DownloadState{backend, window, uri ? uri : "", std::nullopt};
  g_object_set_data_full(G_OBJECT(download), "pelora-download", state,
                         [](gpointer data) { delete static_cast<DownloadState*>(data); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}
}  // namespace

void connect_downloads(GtkBackend& backend, WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &backend);
}

}  // namespace host::gtk
