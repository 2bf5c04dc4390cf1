#pragma once
// Telling the desktop that this program opens the links of a scheme (pelora://).
#include <string>

#include "platform/result.hpp"

namespace platform {

struct SchemeHandler {
  std::string scheme;      // "pelora"
  std::string app_name;    // what the desktop shows: "Pelora"
  std::string entry_name;  // the program's entry among the desktop's applications: its identifier
};

class UrlSchemes {
 public:
  virtual ~UrlSchemes() = default;
  // Links of the scheme start this program (a running one hears of them as a second launch).
  virtual Result<void> register_handler(const SchemeHandler& handler) = 0;
};

}  // namespace platform
