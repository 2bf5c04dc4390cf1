// SIGINT and SIGTERM end the program as the tray's Quit does. The signals are blocked in every
// thread and taken by one waiting thread, so no handler runs inside the event loop.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/linux/linux_forms.hpp"

namespace platform::linux_forms {

namespace {

pthread_t waiter_thread;

// Threads that a library starts before main (the web engine has one) run with the signals
// unblocked, and the kernel may pick one of them; the signal is handed on to the waiter.
void forward_to_waiter(int signal) { pthread_kill(waiter_thread, signal); }

class SignalQuitSignals final : public QuitSignals {
 public:
  void watch() override {
    std::call_once(started_, [this] { start(); });
  }

  void set_handler(std::function<void(std::string_view)> on_quit) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(on_quit);
  }

 private:
  void start() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread waiter([this, signals] {
      int received = 0;
      while (sigwait(&signals, &received) == 0) {
        std::lock_guard lock(mutex_);
        if (!handler_) std::_Exit(128 + received);
        handler_(received == SIGINT ? "SIGINT" : "SIGTERM");
      }
    });
    waiter_thread = waiter.native_handle();
    waiter.detach();
    struct sigaction forward {};
    forward.sa_handler = forward_to_waiter;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    sigaction(SIGINT, &forward, nullptr);
    sigaction(SIGTERM, &forward, nullptr);
  }

  std::once_flag started_;
  std::mutex mutex_;
  std::function<void(std::string_view)> handler_;
};

}  // namespace

std::shared_ptr<QuitSignals> signal_quit_signals() {
  // The waiter outlives every owner: it is never stopped.
  static const auto instance = std::make_shared<SignalQuitSignals>();
  return instance;
}

}  // namespace platform::linux_forms
