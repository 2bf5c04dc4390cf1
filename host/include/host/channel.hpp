#pragma once
// The native end of a page's `core.Channel`. A page passes a channel among a call's arguments as
// {"__channel": id} (Invoke::channel reads it); each message native code sends on it reaches that
// channel's `onmessage` in the page, in the order in which one thread sent them, and only in the
// document that made the call. Once that window is gone, or shows another document, messages
// are dropped. Sending never blocks and never fails towards the sender.
#include <cstdint>
#include <memory>
#include <string>

#include "host/json.hpp"

namespace host {

struct ChannelTarget;

class Channel {
 public:
  Channel(std::uint64_t id, std::shared_ptr<const ChannelTarget> target);

  std::uint64_t id() const { return id_; }
  // From any thread. The message travels as JSON.
  void send(const Json& message) const;

 private:
  std::uint64_t id_;
  std::shared_ptr<const ChannelTarget> target_;
};

// The script that hands one message to the page's channel `id`.
std::string channel_dispatch_script(std::uint64_t id, const Json& message);

}  // namespace host
