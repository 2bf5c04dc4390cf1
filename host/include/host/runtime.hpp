#pragma once
// The asynchronous runtime: detached tasks on worker threads, and a blocking pool for work that
// waits (process scans, file I/O, network). Both pools grow on demand up to their bound, so that
// pages, which decide how many commands run at once, cannot make the program start threads without
// end; past the bound tasks queue in order. A worker may wait on the blocking pool, and blocking
// tasks may wait on each other in chains shorter than the blocking bound.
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
#include "host/unique_function.hpp"

namespace host {

class ThreadPool;

struct RuntimeLimits {
  std::size_t workers = 32;
  std::size_t blocking = 64;
};

class Runtime {
 public:
  explicit Runtime(std::shared_ptr<Clock> clock, RuntimeLimits limits = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker thread; nothing waits for it. Exceptions are caught and dropped.
  void spawn(Task task);

  // Runs `fn` on the blocking pool. A task that throws, that cannot be started, or that is still
  // queued when the runtime shuts down, yields the error text instead of a value.
  template <typename F>
  auto spawn_blocking(F fn) -> std::future<Result<std::invoke_result_t<F>>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<Result<R>>>();
    auto future = promise->get_future();
    (void)submit_blocking(BlockingJob<F, R>{std::move(promise), std::move(fn)});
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
  bool submit_blocking(Task job);

  // Answers its promise exactly once: with what `fn` gives, or, dropped unrun, with a refusal.
  template <typename F, typename R>
  struct BlockingJob {
    std::shared_ptr<std::promise<Result<R>>> promise;
    F fn;
    BlockingJob(std::shared_ptr<std::promise<Result<R>>> p, F f) : promise(std::move(p)), fn(std::move(f)) {}
    BlockingJob(BlockingJob&&) noexcept = default;
    BlockingJob& operator=(BlockingJob&&) = delete;
    ~BlockingJob() {
      if (promise) promise->set_value(Result<R>(Error{"runtime is shutting down"}));
    }
    void operator()() {
      auto answer = std::move(promise);
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          answer->set_value(Result<void>());
        } else {
          answer->set_value(Result<R>(fn()));
        }
      } catch (const std::exception& e) {
        answer->set_value(Result<R>(Error{std::string("task panicked: ") + e.what()}));
      } catch (...) {
        answer->set_value(Result<R>(Error{"task panicked"}));
      }
    }
  };

  std::shared_ptr<Clock> clock_;
  std::stop_source stop_;
  std::shared_ptr<ThreadPool> workers_;
  std::shared_ptr<ThreadPool> blocking_;
};

}  // namespace host
