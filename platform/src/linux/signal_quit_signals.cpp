// SIGINT and SIGTERM end the program as the tray's Quit does. The signals are blocked in every
// thread and taken by one waiting thread, so no handler runs inside the event loop.
#include <pthread.h>
#include <signal.h>

#include <atomic>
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
  // Reached only at the process's end without a stop: the waiter is left to it, as a thread that
  // touches nothing but this object's lock.
  ~SignalQuitSignals() override {
    if (waiter_.joinable()) waiter_.detach();
  }

  void watch() override {
    std::call_once(started_, [this] { start(); });
  }

  void set_handler(std::function<void(std::string_view)> on_quit) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(on_quit);
  }

  void stop() override {
    std::call_once(stopped_, [this] {
      if (!waiter_.joinable()) return;
      // The default first: a request that comes now to a thread that takes it ends the process,
      // instead of being handed to a waiter that is gone.
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      sigemptyset(&fallback.sa_mask);
      sigaction(SIGINT, &fallback, nullptr);
      sigaction(SIGTERM, &fallback, nullptr);
      stopping_.store(true);
      pthread_kill(waiter_.native_handle(), SIGTERM);
      waiter_.join();
      pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
    });
  }

 private:
  void start() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    waiter_ = std::thread([this] {
      (void)pthread_setname_np(pthread_self(), "quit-signals");
      int received = 0;
      while (sigwait(&signals_, &received) == 0) {
        if (stopping_.load()) return;
        std::lock_guard lock(mutex_);
        if (!handler_) std::_Exit(128 + received);
        handler_(received == SIGINT ? "SIGINT" : "SIGTERM");
      }
    });
    waiter_thread = waiter_.native_handle();
    struct sigaction forward {};
    forward.sa_handler = forward_to_waiter;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    sigaction(SIGINT, &forward, nullptr);
    sigaction(SIGTERM, &forward, nullptr);
  }

  std::once_flag started_;
  std::once_flag stopped_;
  sigset_t signals_{};
  std::thread waiter_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::function<void(std::string_view)> handler_;
};

}  // namespace

std::shared_ptr<QuitSignals> signal_quit_signals() {
  // One per process, as the signals are; start-up stops its waiter before the process ends.
  static const auto instance = std::make_shared<SignalQuitSignals>();
  return instance;
}

}  // namespace platform::linux_forms
