#pragma once
// Runs a downloaded, already verified installer. The real forms hand it to the system and end this
// process with exit code 0: the installer replaces the program files and starts the program again.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class InstallMode {
  Passive,  // progress only, no questions
  BasicUi,  // the installer's basic interface
  Quiet,    // nothing shown
};

class Installer {
 public:
  virtual ~Installer() = default;
  // The failure text when the installer could not be prepared or started. On success the real
  // forms end the process inside this call and never return; a fake returns none.
  virtual std::optional<std::string> run(const std::vector<std::uint8_t>& installer, InstallMode mode) = 0;
};

}  // namespace platform
