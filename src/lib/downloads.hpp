#pragma once
// Downloads of the main window: each one is saved, without asking, into the user's Downloads
// folder under a sanitised name that clashes neither with a file there nor with another download
// still under way, and the main window's page hears "pelora://download-state" when it starts and
// when it finishes or fails.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/app.hpp"

namespace pelora {

inline constexpr const char* download_state_event = "pelora://download-state";

// One download between its two notifications.
struct PendingDownload {
  std::string id;
  std::string file_name;  // the reserved name: the last component of its key
  std::string url;
};

enum class DownloadStatus { Started, Finished, Failed };

// The event payload, keys in the page's order: id, fileName, status, path (null unless finished).
host::OrderedJson download_state(const std::string& id, const std::string& file_name, DownloadStatus status,
                                 const std::optional<std::filesystem::path>& path);

// Owned by the main window's download handler; a new one comes with each main window.
class DownloadRegistry {
 public:
  explicit DownloadRegistry(const host::AppHandle& app) : app_(app.downgrade()) {}

  // The application, while it lives (the window's handler must not keep it alive).
  std::optional<host::AppHandle> app() const;

  // Reserved destination → download. Paths compare component by component, case significant.
  std::mutex mutex;
  std::map<std::filesystem::path, PendingDownload> pending;

 private:
  host::WeakAppHandle app_;
};

// Download requested: sets the destination and answers whether the download goes ahead.
bool handle_download(DownloadRegistry& registry, host::DownloadRequest& request);
// Download finished: the answer is not used.
bool handle_download(DownloadRegistry& registry, const host::DownloadFinished& finished);

struct MainWindowDownloadHandler {
  std::function<bool(host::DownloadRequest&)> requested;
  std::function<void(const host::DownloadFinished&)> finished;
};

// The handler that the creation of the main window installs, with a registry of its own.
MainWindowDownloadHandler make_main_window_download_handler(const host::AppHandle& app);

}  // namespace pelora
