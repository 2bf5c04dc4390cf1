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
#include <optional>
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
    (void)submit_blocking(BlockingJob<F, R, SetPromise<R>>{SetPromise<R>{std::move(promise)}, std::move(fn)});
    return future;
  }

  // Runs `fn` on the blocking pool, then `then` with what it gave (or the error text, as for
  // spawn_blocking) on the same thread, or on the one that drops it unrun. Nobody waits: a task
  // that answers a call this way holds no worker while its blocking work waits. What `then`
  // throws is dropped.
  template <typename F, typename Then>
  void spawn_blocking_then(F fn, Then then) {
    using R = std::invoke_result_t<F>;
    (void)submit_blocking(BlockingJob<F, R, Then>{std::move(then), std::move(fn)});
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

  template <typename R>
  struct SetPromise {
    std::shared_ptr<std::promise<Result<R>>> promise;
    void operator()(Result<R> result) { promise->set_value(std::move(result)); }
  };

  // Hands its outcome to `deliver` exactly once: what `fn` gives, or, dropped unrun, a refusal.
  template <typename F, typename R, typename Deliver>
  struct BlockingJob {
    std::optional<Deliver> deliver;
    F fn;
    BlockingJob(Deliver d, F f) : deliver(std::move(d)), fn(std::move(f)) {}
    BlockingJob(BlockingJob&& other) noexcept : deliver(std::move(other.deliver)), fn(std::move(other.fn)) {
      other.deliver.reset();
    }
    BlockingJob& operator=(BlockingJob&&) = delete;
    ~BlockingJob() {
      if (!deliver) return;
      try {
        hand_over(Result<R>(Error{"runtime is shutting down"}));
      } catch (...) {
      }
    }
    void operator()() { hand_over(run()); }

   private:
    Result<R> run() {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          return Result<void>();
        } else {
          return Result<R>(fn());
        }
      } catch (const std::exception& e) {
        return Result<R>(Error{std::string("task panicked: ") + e.what()});
      } catch (...) {
        return Result<R>(Error{"task panicked"});
      }
    }
    void hand_over(Result<R> result) {
      auto answer = std::move(*deliver);
      deliver.reset();
      answer(std::move(result));
    }
  };

  std::shared_ptr<Clock> clock_;
  std::stop_source stop_;
  std::shared_ptr<ThreadPool> workers_;
  std::shared_ptr<ThreadPool> blocking_;
};

}  // namespace host
