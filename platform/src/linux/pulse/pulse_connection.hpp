#pragma once
// One connection to the sound server (PulseAudio, or PipeWire's pulse server) with its own event
// thread. Everything libpulse calls back runs on that thread with the loop's lock held; other
// threads take the lock (`LoopLock`) for as long as they touch the connection's objects.
//
// A stopped server (SIGSTOP) answers nothing and calls back nothing, so every wait on the server
// here has a deadline of its own: no caller ever hangs on it.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sound_capture.hpp"

namespace platform::linux_forms::pulse {

// How long a query of the server may take before the server counts as hung. Answers come within
// a few milliseconds from a working server.
inline constexpr std::chrono::milliseconds SERVER_ANSWER_TIMEOUT{2000};

SoundFailure failure_from_errno(int pa_errno, std::string context);
SoundFailure timeout_failure(std::string_view what);

class Connection {
 public:
  // Starts connecting without waiting; `settled` is called once, on the event thread, when the
  // connection is ready or has failed. `server` is a libpulse server address; none means the
  // user's own server (PULSE_SERVER, then the runtime directory). Never starts a server.
  static SoundResult<std::unique_ptr<Connection>> start(const std::optional<std::string>& server,
                                                        std::function<void()> settled = {});
  // The same, waiting until the connection is ready (at most SERVER_ANSWER_TIMEOUT).
  static SoundResult<std::unique_ptr<Connection>> open(const std::optional<std::string>& server);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  enum class State { Connecting, Ready, Failed };
  State state() const;
  // Why the connection failed (with Failed).
  SoundFailure failure() const;

  // Ends the event thread: afterwards nothing is called back any more, and the owner frees its
  // streams and events without the lock. The destructor does it too.
  void halt();

  // Waits, without the loop's lock, until `done` holds (checked after every notify()) or the
  // connection failed or `timeout` passed. True when `done` held.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Wakes wait_until; called from callbacks.
  void notify();

 private:
  Connection() = default;
  static void on_state(pa_context* context, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
  std::function<void()> settled_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Connecting;
  SoundFailure failure_;
};

// The loop's lock, for threads other than the event thread.
class LoopLock {
 public:
  explicit LoopLock(const Connection& connection) : loop_(connection.loop()) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

struct SinkDescription {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;  // what the desktop shows the user
  std::string monitor_source;
  pa_sample_spec spec{};
  pa_channel_map channel_map{};
};

// Synchronous queries, each bounded by SERVER_ANSWER_TIMEOUT.
SoundResult<std::string> query_default_sink_name(Connection& connection);
SoundResult<std::vector<SinkDescription>> query_sinks(Connection& connection);
SinkDescription describe_sink(const pa_sink_info& info);

}  // namespace platform::linux_forms::pulse
