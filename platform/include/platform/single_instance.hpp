#pragma once
// The single-instance channel: the first launch of a user claims the instance by name; a later
// launch hands its arguments and working folder to the running one and ends.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// One start of the program: its arguments (the program path first) and its working folder.
// Arguments are the system's bytes; nothing promises that they are UTF-8.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const Launch&) const = default;
};

// What a later launch's process waits to hear before it ends: that the running instance keeps its
// launch, or that it does not. Copies share one answer. The first confirm() gives it; when the
// last copy goes without one, the process hears that the launch was not kept and says so.
class LaunchConfirmation {
 public:
  // Tells the launch's process whether its launch is kept; true when the process got the answer.
  using Answer = std::function<bool(bool kept)>;
  // Nobody waits (the launch was confirmed when it was queued): confirm() answers true.
  LaunchConfirmation() = default;
  explicit LaunchConfirmation(Answer answer) : state_(std::make_shared<State>(std::move(answer))) {}
  // True once the launch's process knows that the launch is kept. False when that process had
  // already given up waiting (it told its user the launch failed): such a launch is not carried
  // out. Later calls give the first call's answer.
  bool confirm() const { return !state_ || state_->confirm(); }

 private:
  // Inline: the executable and the desktop module each keep their own copy of this code, and
  // neither defines it for the other.
  class State {
   public:
    explicit State(Answer answer) : answer_(std::move(answer)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
      if (answer_) (void)answer_(false);
    }
    bool confirm() {
      std::lock_guard lock(mutex_);
      if (answer_) {
        confirmed_ = answer_(true);
        answer_ = nullptr;
      }
      return confirmed_;
    }

   private:
    std::mutex mutex_;
    Answer answer_;  // until the answer is given
    bool confirmed_ = false;
  };
  std::shared_ptr<State> state_;
};

class SingleInstance {
 public:
  enum class Claim {
    First,       // this process is the instance; later launches arrive at the handler
    HandedOver,  // the running instance has this launch; this process has nothing more to do
    // A live instance holds the name but did not take this launch (it did not answer in time, or
    // cannot be reached): this process must not start beside it.
    NotTaken,
    // The channel cannot work here (no private folder, no lock): nobody can tell whether another
    // instance runs, so this process may run as an instance of its own.
    Unavailable,
  };
  struct Claimed {
    Claim claim;
    // Why, for NotTaken and Unavailable; for First, what does not work (this process holds the
    // instance, but later launches cannot reach it and end without starting).
    std::string failure;
    bool operator==(const Claimed&) const = default;
  };

  virtual ~SingleInstance() = default;
  // Claims the instance `name` for this user, or hands `launch` over to the process that holds it.
  // A launch that hands over makes nothing but its connection to the running instance (no
  // thread), so that it needs nothing else of the program.
  virtual Claimed claim(const std::string& name, const Launch& launch) = 0;
  // Where later launches go, called on a thread of the channel's own, one at a time and in order.
  // The handler carries a launch out only once its confirmation's confirm() has answered true;
  // one it drops unconfirmed is told to its process as not kept. Launches that arrive before
  // there is a handler are confirmed as they are queued (up to a bound far above any real burst;
  // beyond it they are not kept) and reach the handler with a confirmation that answers true. An
  // empty handler stops the delivery for good: later launches are not kept.
  using Handler = std::function<void(Launch, LaunchConfirmation)>;
  virtual void set_handler(Handler handler) = 0;
  // Gives the instance up, so that a new start of the program (a restart) can claim it.
  virtual void release() = 0;
  // Where the channel tells what it meets by itself and goes on from (a launch kept waiting),
  // called on the channel's thread; what comes before there is one waits for it.
  virtual void set_reporter(std::function<void(std::string)> reporter) { (void)reporter; }
};

// The message a second launch sends to the running instance: "PSI1", the argument count, each
// argument and then the working folder as a 32-bit little-endian length and its bytes.
namespace launch_message {
inline constexpr std::size_t max_bytes = 4 * 1024 * 1024;
inline constexpr std::uint32_t max_args = 65536;
// Fails when the launch does not fit in max_bytes.
Result<std::vector<std::uint8_t>> encode(const Launch& launch);
// Fails on anything but one whole, well-formed message within the limits.
Result<Launch> decode(std::span<const std::uint8_t> bytes);
}  // namespace launch_message

}  // namespace platform
