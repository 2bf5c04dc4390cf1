#pragma once
// The asynchronous runtime: detached tasks on worker threads, and a growable blocking pool for
// work that waits (process scans, file I/O, network). Both pools grow on demand so that a task
// waiting on another can never starve it.
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <type_traits>

#include "host/clock.hpp"
#include "host/result.hpp"

namespace host {

class ThreadPool;

class Runtime {
 public:
  explicit Runtime(std::shared_ptr<Clock> clock);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker thread; nothing waits for it. Exceptions are caught and dropped.
  void spawn(std::function<void()> task);

  // Runs `fn` on the blocking pool. A task that throws, or that cannot be started, yields the
  // error text instead of a value.
  template <typename F>
  auto spawn_blocking(F fn) -> std::future<Result<std::invoke_result_t<F>>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<Result<R>>>();
    auto future = promise->get_future();
    bool queued = submit_blocking([promise, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise->set_value(Result<void>());
        } else {
          promise->set_value(Result<R>(fn()));
        }
      } catch (const std::exception& e) {
        promise->set_value(Result<R>(Error{std::string("task panicked: ") + e.what()}));
      } catch (...) {
        promise->set_value(Result<R>(Error{"task panicked"}));
      }
    });
    if (!queued) promise->set_value(Result<R>(Error{"runtime is shutting down"}));
    return future;
  }

  // An asynchronous sleep: a timer on the runtime's clock. Returns false when the runtime stops.
  bool sleep(Duration d);

  Clock& clock() { return *clock_; }
  std::shared_ptr<Clock> shared_clock() const { return clock_; }
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Asks every sleeping task to wake and waits up to `grace` for running tasks to finish; threads
  // still busy after that are left to end on their own.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  bool submit_blocking(std::function<void()> job);

  std::shared_ptr<Clock> clock_;
  std::stop_source stop_;
  std::shared_ptr<ThreadPool> workers_;
  std::shared_ptr<ThreadPool> blocking_;
};

}  // namespace host
