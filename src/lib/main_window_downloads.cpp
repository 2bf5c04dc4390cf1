// Downloads are not handled by the program yet: every download goes ahead where the engine puts
// it, and nothing is announced to the page.
#include "lib/main_window_downloads.hpp"

namespace pelora {

MainWindowDownloadHandler make_main_window_download_handler(const host::AppHandle&) {
  return {[](host::DownloadRequest&) { return true; }, [](const host::DownloadFinished&) {}};
}

}  // namespace pelora
