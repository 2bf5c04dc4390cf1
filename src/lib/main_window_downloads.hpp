#pragma once
// The download handler of the main window's web view. Each creation of the main window gets a
// handler of its own.
#include <functional>

#include "host/app.hpp"

namespace pelora {

struct MainWindowDownloadHandler {
  std::function<bool(host::DownloadRequest&)> requested;
  std::function<void(const host::DownloadFinished&)> finished;
};

MainWindowDownloadHandler make_main_window_download_handler(const host::AppHandle& app);

}  // namespace pelora
