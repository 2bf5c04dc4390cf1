#include "host/runtime.hpp"

#include "thread_pool.hpp"

namespace host {

Runtime::Runtime(std::shared_ptr<Clock> clock, RuntimeLimits limits)
    : clock_(std::move(clock)),
      workers_(std::make_shared<ThreadPool>("pelora-worker", limits.workers)),
      blocking_(std::make_shared<ThreadPool>("pelora-blocking", limits.blocking)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task task) { workers_->submit(std::move(task)); }

bool Runtime::submit_blocking(Task job) { return blocking_->submit(std::move(job)); }

bool Runtime::sleep(Duration d) { return clock_->sleep_for(d, stop_.get_token()); }

void Runtime::shutdown(std::chrono::milliseconds grace) {
  stop_.request_stop();
  workers_->shutdown(grace);
  blocking_->shutdown(grace);
}

}  // namespace host
