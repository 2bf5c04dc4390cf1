#pragma once
// The one-message channel over which a capture thread tells the starting thread whether its
// set-up worked. Either end may go away first.
#include <memory>
#include <mutex>
#include <optional>

#include "quenlo/clock_event.hpp"
#include "quenlo/audio_capture_error.hpp"

namespace quenlo::detail {

struct ReadinessState {
  std::mutex mutex;
  bool delivered = false;
  std::optional<AudioCaptureError> error;  // with `delivered`: the set-up failed
  bool sender_gone = false;
  bool receiver_gone = false;
  ClockEvent changed{ClockEvent::Reset::Manual};
};

class ReadinessSender {
 public:
  explicit ReadinessSender(std::shared_ptr<ReadinessState> state) : state_(std::move(state)) {}
  ReadinessSender(ReadinessSender&&) noexcept = default;
  ReadinessSender& operator=(ReadinessSender&&) = delete;
  ~ReadinessSender() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->changed.signal();
  }

  // False when nobody listens any more.
  bool send_success() { return send(std::nullopt); }
  void send_error(AudioCaptureError error) { (void)send(std::move(error)); }
  bool sent() const { return sent_; }

 private:
  bool send(std::optional<AudioCaptureError> error) {
    sent_ = true;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return false;
      state_->delivered = true;
      state_->error = std::move(error);
    }
    state_->changed.signal();
    return true;
  }

  std::shared_ptr<ReadinessState> state_;
  bool sent_ = false;
};

class ReadinessReceiver {
 public:
  enum class Outcome { Ready, Failed, Closed, TimedOut };
  struct Message {
    Outcome outcome;
    std::optional<AudioCaptureError> error;  // with Failed
  };

  explicit ReadinessReceiver(std::shared_ptr<ReadinessState> state) : state_(std::move(state)) {}
  ReadinessReceiver(ReadinessReceiver&&) noexcept = default;
  ReadinessReceiver& operator=(ReadinessReceiver&&) = delete;
  ~ReadinessReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  Message wait(host::Clock& clock, host::Duration timeout) {
    (void)state_->changed.wait(clock, timeout);
    std::lock_guard lock(state_->mutex);
    if (state_->delivered) {
      if (state_->error) return Message{Outcome::Failed, std::move(state_->error)};
      return Message{Outcome::Ready, std::nullopt};
    }
    if (state_->sender_gone) return Message{Outcome::Closed, std::nullopt};
    // From here on a late success finds nobody listening, so the thread ends without capturing.
    state_->receiver_gone = true;
    return Message{Outcome::TimedOut, std::nullopt};
  }

 private:
  std::shared_ptr<ReadinessState> state_;
};

inline std::pair<ReadinessSender, ReadinessReceiver> readiness_channel() {
  auto state = std::make_shared<ReadinessState>();
  return {ReadinessSender(state), ReadinessReceiver(state)};
}

}  // namespace quenlo::detail
