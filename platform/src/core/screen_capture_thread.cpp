#include "platform/screen_capture_thread.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace platform {
namespace {

enum class Phase { Starting, Running, Ended };

// Shared by the thread and its session: whichever lets go last frees it, so a thread left to end
// by itself (a start that timed out, a stop whose wake-up failed) never writes freed memory.
struct ThreadShared final : CaptureThreadContext {
  std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::Starting;
  std::optional<Result<void>> result;
  bool panicked = false;
  std::atomic<bool> halt{false};
  std::function<CaptureWake()> waker;
  ScreenCaptureSinkFactory factory;
  // The program's sink and whether it has heard of the capture's end; capture thread only. The
  // loop gets a stand-in, so the sink is still there when the loop has returned.
  std::unique_ptr<ScreenCaptureSink> sink;
  bool sink_heard_end = false;
  bool running = false;

  std::unique_ptr<ScreenCaptureSink> make_sink() override;
  // After the loop, on the capture thread: a capture that ended by itself without the sink
  // hearing of it is reported to the sink, which then goes.
  void settle_sink(const std::optional<Result<void>>& outcome);
  void set_waker(std::function<CaptureWake()> wake) override {
    std::lock_guard lock(mutex);
    waker = std::move(wake);
  }
  void started() override {
    running = true;
    std::lock_guard lock(mutex);
    if (phase == Phase::Starting) phase = Phase::Running;
    changed.notify_all();
  }
  bool halted() const override { return halt.load(std::memory_order_acquire); }

  // Sets the halt flag and wakes the loop. With `retry`, tries again after a pause while the loop
  // cannot take the wake-up yet, until it is woken or has ended; false when the wake-up failed.
  bool halt_and_wake(bool retry = true) {
    halt.store(true, std::memory_order_release);
    std::unique_lock lock(mutex);
    while (phase != Phase::Ended) {
      std::function<CaptureWake()> wake = waker;
      lock.unlock();
      const CaptureWake outcome = wake ? wake() : CaptureWake::NotReady;
      if (outcome == CaptureWake::Woken) return true;
      if (outcome == CaptureWake::Failed) return false;
      if (!retry) return false;
      lock.lock();
      changed.wait_for(lock, SCREEN_CAPTURE_WAKE_RETRY_PAUSE, [&] { return phase == Phase::Ended; });
    }
    return true;
  }

  void end(std::optional<Result<void>> outcome, bool threw) {
    std::lock_guard lock(mutex);
    result = std::move(outcome);
    panicked = threw;
    phase = Phase::Ended;
    changed.notify_all();
  }
};

class WatchedSink final : public ScreenCaptureSink {
 public:
  explicit WatchedSink(ThreadShared& shared) : shared_(shared) {}
  Result<void> frame(ScreenFrame& frame) override {
    Result<void> handled = shared_.sink->frame(frame);
    if (!handled) shared_.sink_heard_end = true;
    return handled;
  }
  void closed() override {
    shared_.sink_heard_end = true;
    shared_.sink->closed();
  }
  void failed(const std::string& error) override {
    shared_.sink_heard_end = true;
    shared_.sink->failed(error);
  }

 private:
  ThreadShared& shared_;
};

std::unique_ptr<ScreenCaptureSink> ThreadShared::make_sink() {
  auto make = std::move(factory);
  factory = nullptr;
  if (!make) return nullptr;
  sink = make();
  if (!sink) return nullptr;
  return std::make_unique<WatchedSink>(*this);
}

void ThreadShared::settle_sink(const std::optional<Result<void>>& outcome) {
  if (sink && running && !sink_heard_end && !halted()) {
    if (!outcome) {
      sink->failed(SCREEN_CAPTURE_FAILED_TO_JOIN);
    } else if (!*outcome) {
      sink->failed(outcome->message());
    } else {
      // A loop that ended normally without a halt can only have lost its item.
      sink->closed();
    }
  }
  sink.reset();
}

void name_this_thread(const std::string& name) {
#if defined(__linux__)
  // Linux keeps 15 bytes of a thread's name.
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
  (void)name;
#endif
}

class ThreadSession final : public ScreenCaptureSession {
 public:
  ThreadSession(std::shared_ptr<ThreadShared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  ~ThreadSession() override { (void)stop(); }

  Result<void> stop() override {
    if (!thread_.joinable()) return ok();
    if (!shared_->halt_and_wake()) {
      // The program keeps nothing of a thread it cannot reach; it ends by itself on the halt flag.
      thread_.detach();
      return make_error(SCREEN_CAPTURE_FAILED_TO_POST);
    }
    thread_.join();
    std::lock_guard lock(shared_->mutex);
    if (shared_->panicked) return make_error(SCREEN_CAPTURE_FAILED_TO_JOIN);
    if (shared_->result && !*shared_->result) {
      return make_error(SCREEN_CAPTURE_ERROR_PREFIX + shared_->result->message());
    }
    return ok();
  }

 private:
  std::shared_ptr<ThreadShared> shared_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ScreenCaptureSession>> start_capture_thread(const std::string& name,
                                                                   ScreenCaptureSinkFactory make_sink,
                                                                   CaptureThreadLoop loop,
                                                                   std::chrono::milliseconds start_timeout) {
  auto shared = std::make_shared<ThreadShared>();
  shared->factory = std::move(make_sink);
  std::thread thread;
  try {
    thread = std::thread([shared, loop = std::move(loop), name] {
      name_this_thread(name);
      std::optional<Result<void>> outcome;
      try {
        outcome = loop(*shared);
      } catch (...) {
        // Terminated abnormally: no outcome.
      }
      const bool threw = !outcome.has_value();
      try {
        shared->settle_sink(outcome);
      } catch (...) {
        // A sink that throws while it hears of the end must not take the thread with it.
      }
      shared->end(std::move(outcome), threw);
    });
  } catch (const std::system_error& e) {
    return make_error(std::string("Failed to start the capture thread: ") + e.what());
  }

  std::unique_lock lock(shared->mutex);
  const bool settled =
      shared->changed.wait_for(lock, start_timeout, [&] { return shared->phase != Phase::Starting; });
  if (!settled) {
    lock.unlock();
    // The start gives up: the thread is told to stop, and joined when it does so soon; the wait
    // for it stays bounded because the caller holds the main thread.
    (void)shared->halt_and_wake(false);
    lock.lock();
    const bool ended = shared->changed.wait_for(lock, SCREEN_CAPTURE_ABANDON_GRACE,
                                                [&] { return shared->phase == Phase::Ended; });
    lock.unlock();
    if (ended) {
      thread.join();
    } else {
      thread.detach();
    }
    return make_error(SCREEN_CAPTURE_START_TIMED_OUT);
  }
  if (shared->phase == Phase::Running) {
    lock.unlock();
    return std::unique_ptr<ScreenCaptureSession>(std::make_unique<ThreadSession>(std::move(shared), std::move(thread)));
  }
  lock.unlock();
  thread.join();
  if (shared->panicked) return make_error(SCREEN_CAPTURE_FAILED_TO_JOIN);
  if (shared->result && !*shared->result) return make_error(shared->result->message());
  return make_error(SCREEN_CAPTURE_ENDED_BEFORE_START);
}

}  // namespace platform
