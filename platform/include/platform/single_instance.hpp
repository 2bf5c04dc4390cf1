#pragma once
// The single-instance channel: the first launch of a user claims the instance by name; a later
// launch hands its arguments and working folder to the running one and ends.
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Where later launches go, called on a thread of the channel's own. The few that arrive before
  // there is a handler wait for it. An empty handler stops the delivery.
  virtual void set_handler(std::function<void(Launch)> handler) = 0;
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
