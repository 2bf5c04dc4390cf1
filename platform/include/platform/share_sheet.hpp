#pragma once
// The system's share sheet for one file the program has written. Two steps: the item is made
// from the written file on the thread that prepared it (on Windows a storage item behind an
// agile reference, so that the main thread can use it; on Linux the file itself), and the sheet is
// shown from the main thread for a window, with the item and a title. The sheet reports each
// time it has taken the data; what the user then picks is the sheet's own business.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/result.hpp"

namespace platform {

struct ShareItem {
  std::filesystem::path file;
  std::shared_ptr<void> native;  // what the system's form made of it, if anything
};

// The window the sheet belongs to: its native id (the X window id, an HWND).
struct ShareWindow {
  std::uint64_t native_id = 0;
};

// Main thread: the sheet has taken the data (ok) or failed while taking it. It may come more
// than once while a share's registration stands, and never after `release`.
using ShareTaken = std::function<void(Result<void> taken)>;

class ShareSheet {
 public:
  virtual ~ShareSheet() = default;
  // Any thread but the main one: the written file as an item the main thread can hand over.
  virtual Result<ShareItem> prepare_item(const std::filesystem::path& file) = 0;
  // Main thread. Registers `taken` for this share (replacing a registration still there) and
  // shows the sheet. A failure here means nothing was shown; the registration stays until
  // `release` all the same.
  virtual Result<void> show(const ShareWindow& window, const std::string& title, const ShareItem& item,
                            ShareTaken taken) = 0;
  // Main thread: the share's registration goes; `taken` is not called again.
  virtual void release() = 0;
};

}  // namespace platform
