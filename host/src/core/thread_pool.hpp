#pragma once
// A pool that starts a new thread whenever no idle one can take a job, up to `max_threads`, and
// lets idle threads end after a while. At the bound jobs wait in order for a thread to come free.
// Shared by the runtime's workers and its blocking pool.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/unique_function.hpp"

namespace host {

class ThreadPool : public std::enable_shared_from_this<ThreadPool> {
 public:
  ThreadPool(std::string thread_name, std::size_t max_threads,
             std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  bool submit(Task job);
  // Stops taking jobs; waits up to `grace` for running ones, then leaves the rest to finish alone.
  void shutdown(std::chrono::milliseconds grace);

 private:
  void worker_loop();

  std::string thread_name_;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_timeout_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_done_;
  std::deque<Task> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace host
