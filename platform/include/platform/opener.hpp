#pragma once
// Hands addresses to the desktop's default handlers (browser, mail, telephone), and shows files in
// the desktop's file manager.
#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // The address has already passed the caller's checks; the handler for its scheme opens it.
  virtual Result<void> open_url(const std::string& url) = 0;
  // Shows the file selected in its folder; where the desktop cannot select it, opens the folder.
  // May wait for the desktop: call it off the main thread.
  virtual Result<void> reveal_item_in_dir(const std::filesystem::path& path) = 0;
};

}  // namespace platform
