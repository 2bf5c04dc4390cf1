// The restart replaces this process with a fresh start of the same program and arguments, with
// nothing inherited that the new start must not see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/linux/linux_forms.hpp"

namespace {

// The restarted image of the restart test reports what it inherited through its exit code, before
// any test runs again.
[[maybe_unused]] const bool restart_probe = [] {
  const char* probe = std::getenv("PELORA_RESTART_PROBE");
  if (!probe) return false;
  sigset_t blocked;
  pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
  bool fd_closed = fcntl(std::atoi(probe), F_GETFD) == -1;
  bool unblocked = !sigismember(&blocked, SIGTERM);
  std::_Exit(fd_closed && unblocked ? 42 : 43);
}();

TEST(ExecRestarter, StartsTheSameProgramAfreshWithItsArguments) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fds[2];
    if (pipe(fds) != 0) std::_Exit(44);  // deliberately without close-on-exec
    setenv("PELORA_RESTART_PROBE", std::to_string(fds[0]).c_str(), 1);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    (void)platform::linux_forms::exec_restarter()->restart();
    std::_Exit(45);  // the restart returned
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 42: the same program started again, the pipe closed, SIGTERM unblocked.
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

}  // namespace
