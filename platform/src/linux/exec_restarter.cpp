#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/linux/linux_forms.hpp"

namespace platform::linux_forms {

namespace {
// The arguments this process was started with, as the kernel kept them.
std::vector<std::string> original_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(current);
  return args;
}

// Nothing this process holds open (the display connection, the single-instance socket, files)
// may live on in the new image.
void close_on_exec_everything() {
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return;
  int own = dirfd(fds);
  while (dirent* entry = readdir(fds)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == own) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(fds);
}

class ExecRestarter final : public Restarter {
 public:
  Result<void> restart() override {
    auto args = original_arguments();
    if (args.empty()) return Error{"the program's arguments cannot be read"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    close_on_exec_everything();
    // The signal mask survives exec; the new start sets up its own.
    sigset_t none, before;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &before);
    execv("/proc/self/exe", argv.data());
    int failure = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return Error{std::string("the program cannot be started again: ") + std::strerror(failure)};
  }
};
}  // namespace

std::shared_ptr<Restarter> exec_restarter() { return std::make_shared<ExecRestarter>(); }

}  // namespace platform::linux_forms
