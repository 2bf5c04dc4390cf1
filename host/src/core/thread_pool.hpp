#pragma once
// A pool that starts a new thread whenever no idle one can take a job, and lets idle threads end
// after a while. Shared by the runtime's workers and its blocking pool.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace host {

class ThreadPool : public std::enable_shared_from_this<ThreadPool> {
 public:
  explicit ThreadPool(std::string thread_name, std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  bool submit(std::function<void()> job);
  // Stops taking jobs; waits up to `grace` for running ones, then leaves the rest to finish alone.
  void shutdown(std::chrono::milliseconds grace);

 private:
  void worker_loop();

  std::string thread_name_;
  std::chrono::milliseconds idle_timeout_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace host
