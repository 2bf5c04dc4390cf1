/*
 * A requested download gets a fresh id and a free destination, which is reserved in the registry's
 * `pending` map; the finish notification finds that entry, removes it and reports under the same
 * id. The map is touched only with the registry's mutex held, and events go out after it is
 * released. Both halves work on one registry, which the closures handed to the main window keep
 * alive.
 */
#include "lib/downloads.hpp"

#include <cstdint>

#include "lib/file_names.hpp"
#include "lib/utf8_text.hpp"
#include "lib/windows.hpp"
#include "platform/random.hpp"

namespace pelora {

namespace {
const char* status_text(DownloadStatus status) {
  switch (status) {
    case DownloadStatus::Started: return "started";
    case DownloadStatus::Finished: return "finished";
    case DownloadStatus::Failed: return "failed";
  }
  return "failed";
}

// Path text for the page: what cannot be read as UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path) {
  std::string text;
  for (char32_t c : decode_utf8(path.native())) append_utf8(text, c);
  return text;
}

std::shared_ptr<platform::FileSystem> file_system_of(const host::AppHandle& app) {
  auto file_system = app.services().file_system;
  return file_system ? file_system : platform::standard_file_system();
}

// Failures to send are the page's loss only: nothing is retried.
void send(const host::AppHandle& app, const host::OrderedJson& state) {
  (void)app.emit_json_text_to(main_window_label, download_state_event, state.dump());
}

std::optional<std::string> proposed_name(const std::filesystem::path& destination) {
  auto name = destination.filename().native();
  // A destination ending in a separator has an empty last component; like ill-formed UTF-8 it
  // yields none, and the sanitiser then falls back to "download".
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The first of "name", "stem (1).ext", "stem (2).ext", … that is neither on disk nor reserved.
std::filesystem::path free_target(const std::filesystem::path& folder, const std::string& name,
                                  const DownloadRegistry& registry, platform::FileSystem& file_system) {
  // Reads `pending`, so the caller must hold the registry's mutex. Looking at the disk alone is
  // not enough: a download under way may not have created its file yet.
  auto taken = [&](const std::filesystem::path& candidate) {
    return registry.pending.count(candidate) > 0 || file_system.exists(candidate);
  };
  auto candidate = folder / name;
  // With "a.txt" on disk and "a (1).txt" reserved, n = 1 is taken and n = 2 gives "a (2).txt".
  for (std::uint64_t n = 1; taken(candidate); ++n) candidate = folder / numbered_file_name(name, n);
  return candidate;
}
}  // namespace

host::OrderedJson download_state(const std::string& id, const std::string& file_name, DownloadStatus status,
                                 const std::optional<std::filesystem::path>& path) {
  host::OrderedJson state;
  state["id"] = id;
  state["fileName"] = file_name;
  state["status"] = status_text(status);
  state["path"] = path ? host::OrderedJson(path_text(*path)) : host::OrderedJson(nullptr);
  return state;
}

std::optional<host::AppHandle> DownloadRegistry::app() const { return app_.upgrade(); }

bool handle_download(DownloadRegistry& registry, host::DownloadRequest& request) {
  auto app = registry.app();
  if (!app) return false;
  std::string name = sanitize_download_name(proposed_name(request.destination));
  std::string id = platform::uuid_v4();
  // For failures before anything is reserved: the page gets Failed under an id it never saw start,
  // and the false refuses the download.
  auto failed = [&] {
    send(*app, download_state(id, name, DownloadStatus::Failed, std::nullopt));
    return false;
  };

  auto folder = app->path().download_dir();
  if (!folder) return failed();
  auto file_system = file_system_of(*app);
  if (!file_system->create_folders(*folder)) return failed();

  std::filesystem::path target;
  {
    // Search and reservation share one lock; otherwise two requests for the same name could both
    // find it free and write to one file.
    std::lock_guard lock(registry.mutex);
    target = free_target(*folder, name, registry, *file_system);
    registry.pending.emplace(target, PendingDownload{id, target.filename().native(), request.url});
  }
  request.destination = target;
  send(*app, download_state(id, target.filename().native(), DownloadStatus::Started, std::nullopt));
  return true;
}

bool handle_download(DownloadRegistry& registry, const host::DownloadFinished& finished) {
  std::optional<std::pair<std::filesystem::path, PendingDownload>> entry;
  {
    std::lock_guard lock(registry.mutex);
    auto found = registry.pending.end();
    // The path is tried first; when it is absent or not a key, the URL decides, and among equal
    // URLs the first entry in path order is taken.
    if (finished.path && !registry.pending.empty()) found = registry.pending.find(*finished.path);
    if (found == registry.pending.end()) {
      for (auto it = registry.pending.begin(); it != registry.pending.end(); ++it)
        if (it->second.url == finished.url) {
          found = it;
          break;
        }
    }
    if (found == registry.pending.end()) return false;
    // Taken out before the erase, which invalidates `found`. The reservation ends here even if the
    // application is already gone.
    entry.emplace(found->first, std::move(found->second));
    registry.pending.erase(found);
  }

  auto app = registry.app();
  if (!app) return false;
  auto path = finished.path ? *finished.path : entry->first;
  const auto& download = entry->second;
  // Reported success is not enough: unless a file is at the path, the page hears Failed with a
  // null path.
  if (finished.success && file_system_of(*app)->is_file(path)) {
    send(*app, download_state(download.id, download.file_name, DownloadStatus::Finished, path));
  } else {
    send(*app, download_state(download.id, download.file_name, DownloadStatus::Failed, std::nullopt));
  }
  return false;
}

MainWindowDownloadHandler make_main_window_download_handler(const host::AppHandle& app) {
  auto registry = std::make_shared<DownloadRegistry>(app);
  return {[registry](host::DownloadRequest& request) { return handle_download(*registry, request); },
          [registry](const host::DownloadFinished& finished) { (void)handle_download(*registry, finished); }};
}

}  // namespace pelora
