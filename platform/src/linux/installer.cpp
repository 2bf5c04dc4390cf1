// The installer handed to the system on Linux: a file of its own in a folder only we can enter,
// started detached so that it outlives this process, which then ends.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "child_signals.hpp"
#include "platform/linux/linux_forms.hpp"

extern char** environ;

namespace platform::linux_forms {

namespace {

std::string errno_text(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

std::optional<std::string> write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_text("cannot write the installer", errno);
    }
    written += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

const char* mode_argument(InstallMode mode) {
  switch (mode) {
    case InstallMode::Passive: return "--passive";
    case InstallMode::Quiet: return "--quiet";
    case InstallMode::BasicUi: return nullptr;
  }
  return nullptr;
}

class LinuxInstaller final : public Installer {
 public:
  explicit LinuxInstaller(std::function<void(int)> end_process) : end_process_(std::move(end_process)) {}

  std::optional<std::string> run(const std::vector<std::uint8_t>& installer, InstallMode mode) override {
    if (installer.empty()) return "the installer is empty";
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return "no temporary folder for the installer: " + ec.message();
    std::string folder = (base / "pelora-installer-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return errno_text("cannot create a folder for the installer", errno);
    std::string path = folder + "/installer";
    // Nothing of a failed attempt is left behind.
    auto discard = [&folder](std::string failure) -> std::optional<std::string> {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      return failure;
    };

    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0) return discard(errno_text("cannot create the installer file", errno));
    auto failed = write_all(fd, installer);
    if (!failed && ::fsync(fd) != 0) failed = errno_text("cannot write the installer", errno);
    if (::close(fd) != 0 && !failed) failed = errno_text("cannot write the installer", errno);
    if (failed) return discard(*failed);

    std::vector<char*> argv{path.data()};
    std::string argument = mode_argument(mode) ? mode_argument(mode) : "";
    if (!argument.empty()) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: the installer keeps running when this process and its terminal go.
    reset_signals_for_spawn(attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv.data(), environ);
    // Another thread's fork may still hold the file open for writing for a moment.
    for (int attempt = 0; spawned == ETXTBSY && attempt < 20; ++attempt) {
      ::usleep(10'000);
      spawned = ::posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv.data(), environ);
    }
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return discard(errno_text("cannot start the installer", spawned));

    if (end_process_) {
      end_process_(0);
      return std::nullopt;
    }
    std::fflush(nullptr);
    std::_Exit(0);
  }

 private:
  std::function<void(int)> end_process_;
};

}  // namespace

std::shared_ptr<Installer> installer(std::function<void(int code)> end_process) {
  return std::make_shared<LinuxInstaller>(std::move(end_process));
}

}  // namespace platform::linux_forms
