#pragma once
// Runs a downloaded, already verified installer. The real forms hand it to the system and end this
// process with exit code 0: the installer replaces the program files and starts the program again.
#include <cstdint>
#include <functional>
#include <memory>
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

// Writes the installer to a new private folder under the temporary directory, marks it
// executable and starts it in a session of its own with the mode's argument ("--passive",
// "--quiet", none for the basic interface), then calls `end_process(0)` (by default: flush the
// standard streams and end the process at once, without running static destructors under threads
// that are still busy).
std::shared_ptr<Installer> make_linux_installer(std::function<void(int code)> end_process = {});

}  // namespace platform
