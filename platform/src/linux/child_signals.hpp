#pragma once
// Programs this one starts must not inherit its signal set-up: the quit signals are blocked in
// every thread here (one thread waits for them), and a child would keep them blocked for its whole
// life, so a browser first started from a link would ignore Ctrl-C and SIGTERM.
#include <signal.h>
#include <spawn.h>

namespace platform::linux_forms {

// For a child between fork and exec: only async-signal-safe calls.
inline void reset_signals_in_child() {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &standard, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The same for posix_spawn: an empty mask and every signal at its default.
inline void reset_signals_for_spawn(posix_spawnattr_t& attributes, short flags) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

}  // namespace platform::linux_forms
