#include "thread_pool.hpp"

#include "host/thread.hpp"

namespace host {

ThreadPool::ThreadPool(std::string thread_name, std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : thread_name_(std::move(thread_name)), max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

bool ThreadPool::submit(Task job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || threads_ >= max_threads_) {
    work_ready_.notify_one();
    return true;
  }
  ++threads_;
  lock.unlock();
  try {
    // Each thread keeps the pool alive, so a thread left running after shutdown stays safe.
    std::thread([self = shared_from_this()] { self->worker_loop(); }).detach();
  } catch (const std::system_error&) {
    lock.lock();
    --threads_;
    if (threads_ == 0) {
      jobs_.pop_back();
      return false;
    }
  }
  return true;
}

void ThreadPool::worker_loop() {
  set_current_thread_name(thread_name_);
  std::unique_lock lock(mutex_);
  while (true) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool got = work_ready_.wait_for(lock, idle_timeout_, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!got || (jobs_.empty() && stopping_)) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Detached work has nobody to report to.
    }
    job = nullptr;
    lock.lock();
  }
  --threads_;
  all_done_.notify_all();
}

void ThreadPool::shutdown(std::chrono::milliseconds grace) {
  std::deque<Task> dropped;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  dropped.swap(jobs_);
  work_ready_.notify_all();
  lock.unlock();
  // Outside the lock: a dropped job answers whoever waits for it.
  dropped.clear();
  lock.lock();
  all_done_.wait_for(lock, grace, [&] { return threads_ == 0; });
}

}  // namespace host
