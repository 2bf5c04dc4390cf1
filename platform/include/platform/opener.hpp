#pragma once
// Hands addresses to the desktop's default handlers (browser, mail, telephone). Showing a file in
// its folder joins it with the downloads.
#include <string>

#include "platform/result.hpp"

namespace platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // The address has already passed the caller's checks; the handler for its scheme opens it.
  virtual Result<void> open_url(const std::string& url) = 0;
};

}  // namespace platform
