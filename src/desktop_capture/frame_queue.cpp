/*
 * Passes frames from the capture thread to blocking readers, with all shared state under one
 * mutex. A reader that finds nothing lists a waiter from its own stack and sleeps unlocked;
 * pushing, closing and failing take waiters off the list and wake them once the mutex is free. A
 * woken reader is promised nothing and checks the state again.
 */
#include "desktop_capture/frame_queue.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "desktop_capture/capture_errors.hpp"

namespace pelora::desktop_capture {
namespace {

void wake(std::vector<std::stop_source>& wakeups) {
  for (auto& source : wakeups) source.request_stop();
}

}  // namespace

FrameQueue::FrameQueue(std::shared_ptr<host::Clock> clock) : clock_(std::move(clock)) {}

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

FrameQueue::Wakeups FrameQueue::take_waiters(std::size_t most) {
  Wakeups wakeups;
  while (!waiters_.empty() && wakeups.size() < most) {
    // The copy shares its stop state with the waiter's source, so the wake-up can be requested
    // even after the waiter itself has left the reader's stack.
    wakeups.push_back(waiters_.front()->wake);
    waiters_.pop_front();
  }
  return wakeups;
}

void push_frame(FrameQueue& queue, CapturedFrame frame) {
  FrameQueue::Wakeups wakeups;
  std::optional<CapturedFrame> dropped;  // freed after the mutex is released
  {
    std::lock_guard lock(queue.mutex_);
    if (queue.closed_) return;
    // At most one older frame stays; the frames before it are lost without notice.
    while (queue.frames_.size() >= FRAME_QUEUE_CAPACITY) {
      dropped = std::move(queue.frames_.front());
      queue.frames_.pop_front();
    }
    // At most one older frame is left here: with frames 5 and 6 queued, pushing 7 drops 5 and
    // leaves 6 and 7.
    queue.frames_.push_back(std::move(frame));
    wakeups = queue.take_waiters(1);
  }
  wake(wakeups);
}

host::Result<CapturedFrame> pop_frame(FrameQueue& queue) {
  std::unique_lock lock(queue.mutex_);
  // Another reader may take the frame before the woken one has the mutex again, so every round
  // starts from the full check.
  for (;;) {
    if (!queue.frames_.empty()) {
      CapturedFrame frame = std::move(queue.frames_.front());
      queue.frames_.pop_front();
      return frame;
    }
    if (queue.error_) return host::make_error(*queue.error_);
    if (queue.closed_) return host::make_error(errors::capture_ended);

    FrameQueue::Waiter waiter;
    queue.waiters_.push_back(&waiter);
    lock.unlock();
    const bool ran_out = queue.clock_->sleep_for(std::chrono::seconds(FRAME_WAIT_SECS), waiter.wake.get_token());
    lock.lock();
    // The waiter dies at the end of this round, so its pointer must leave the list first. If a
    // wake-up has already taken it off, this removes nothing.
    queue.waiters_.remove(&waiter);
    // A frame that arrived just as the wait ran out is still delivered by the next round.
    if (ran_out && queue.frames_.empty()) return host::make_error(errors::capture_frame_timeout);
  }
}

void close_frame_queue(FrameQueue& queue) {
  FrameQueue::Wakeups wakeups;
  std::deque<CapturedFrame> dropped;
  {
    std::lock_guard lock(queue.mutex_);
    queue.closed_ = true;
    // Swapping moves the frames out, so their pixels are freed after the mutex is released.
    dropped.swap(queue.frames_);
    wakeups = queue.take_waiters(queue.waiters_.size());
  }
  wake(wakeups);
}

void fail_frame_queue(FrameQueue& queue, std::string error) {
  FrameQueue::Wakeups wakeups;
  std::deque<CapturedFrame> dropped;
  {
    std::lock_guard lock(queue.mutex_);
    // Readers check the error before the closed flag, so they get this text rather than
    // "capture_ended".
    queue.error_ = std::move(error);
    queue.closed_ = true;
    dropped.swap(queue.frames_);
    wakeups = queue.take_waiters(queue.waiters_.size());
  }
  wake(wakeups);
}

}  // namespace pelora::desktop_capture
