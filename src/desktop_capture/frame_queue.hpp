#pragma once
// The hand-over of finished frames from the capture thread to the page's frame requests.
//
// The queue keeps the newest frame and at most one older one, so a slow page loses old frames
// instead of falling behind, and it carries the end of the capture: closed answers
// "capture_ended", failed answers the failure's text for good.
//
// Its mutex is a leaf: nothing else is locked while it is held. Waits go through the injected
// clock, so tests drive the 2 s wait exactly with a FakeClock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "desktop_capture/pixel_buffer.hpp"
#include "host/clock.hpp"
#include "host/result.hpp"

namespace pelora::desktop_capture {

// One finished frame: blue, green, red, alpha bytes in tightly packed rows, top row first.
// Moved, never copied; whoever holds it last frees its pixels.
struct CapturedFrame {
  PixelBuffer pixels;
  std::uint64_t sequence = 0;      // within the session, from 1
  std::uint64_t timestamp_us = 0;  // from the handler's creation to the moment of queueing
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr int FRAME_WAIT_SECS = 2;
// The newest frame and the one before it.
inline constexpr std::size_t FRAME_QUEUE_CAPACITY = 2;

class FrameQueue {
 public:
  explicit FrameQueue(std::shared_ptr<host::Clock> clock);
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // How many frames wait now; for tests and diagnostics.
  std::size_t size() const;

 private:
  friend void push_frame(FrameQueue& queue, CapturedFrame frame);
  friend host::Result<CapturedFrame> pop_frame(FrameQueue& queue);
  friend void close_frame_queue(FrameQueue& queue);
  friend void fail_frame_queue(FrameQueue& queue, std::string error);

  // Every sleeping pop has its own stop source: requesting it is the wake-up. The clock's sleep
  // returns at once for a source already requested, so a wake-up between unlocking and sleeping
  // is never lost. Wake-ups are collected under the mutex and requested after it is released,
  // because a request runs the sleeper's callback, which takes the clock's own lock.
  struct Waiter {
    std::stop_source wake;
  };
  using Wakeups = std::vector<std::stop_source>;
  Wakeups take_waiters(std::size_t most);

  std::shared_ptr<host::Clock> clock_;
  mutable std::mutex mutex_;
  std::deque<CapturedFrame> frames_;
  std::optional<std::string> error_;
  bool closed_ = false;
  std::list<Waiter*> waiters_;  // sleeping pops not yet woken, oldest first
};

// Capture thread only. A closed queue discards the frame; otherwise the new frame joins the
// newest one (older ones are dropped) and one waiting pop wakes.
void push_frame(FrameQueue& queue, CapturedFrame frame);

// Blocking-pool thread. The oldest waiting frame; else the stored failure; else "capture_ended"
// when closed; else waits up to FRAME_WAIT_SECS (afresh after each wake-up that finds nothing)
// and answers "capture_frame_timeout".
host::Result<CapturedFrame> pop_frame(FrameQueue& queue);

// The capture ended: queued frames are dropped, every waiter wakes, a stored failure stays.
void close_frame_queue(FrameQueue& queue);

// The capture failed: the text replaces any earlier one and is every later pop's answer.
void fail_frame_queue(FrameQueue& queue, std::string error);

}  // namespace pelora::desktop_capture
