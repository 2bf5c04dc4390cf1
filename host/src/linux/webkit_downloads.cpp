#include "webkit_downloads.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "gtk_backend.hpp"
#include "gtk_window.hpp"

namespace host::gtk {

namespace {
struct DownloadState {
  GtkBackend* backend;
  std::weak_ptr<GtkWebWindow> window;
  std::string url;
  std::optional<std::filesystem::path> destination;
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
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  state->destination = destination;
  return TRUE;
}

void on_failed(WebKitDownload* download, GError*, gpointer) {
  if (auto* state = state_of(download)) state->failed = true;
}

void on_finished(WebKitDownload* download, gpointer) {
  auto* state = state_of(download);
  if (!state || !state->approved) return;
  // Reported once: the engine follows "failed" with "finished".
  state->approved = false;
  auto window = state->window.lock();
  if (!window || !window->alive()) return;
  window->sink().download_finished(DownloadFinished{state->url, state->destination, !state->failed});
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
