#pragma once
// The reply channel of one share: capacity 1, senders that never wait (a message that finds it
// full or closed is dropped), one receiver that takes the first message, waiting on the
// application's clock.
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "host/clock.hpp"
#include "host/result.hpp"

namespace pelora::desktop_share {

class ShareReply {
 public:
  enum class Outcome { Message, Timeout, Closed };

  // Move-only: the channel closes when its last sender goes, so a sender that a copy left behind
  // would keep the receiver waiting for a step that can no longer answer.
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<ShareReply> channel);
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    ~Sender();
    // A second sender of the same channel, for a holder that outlives this one.
    Sender another() const;
    void try_send(host::Result<void> message) const;

   private:
    std::shared_ptr<ShareReply> channel_;
  };

  static std::pair<std::shared_ptr<ShareReply>, Sender> open();

  // The first message, or why there is none after `timeout` on `clock`. `cancel` (the runtime
  // stopping) ends the wait as a closed channel does.
  std::pair<Outcome, host::Result<void>> receive_for(host::Clock& clock, host::Duration timeout,
                                                     std::stop_token cancel = {});
  void close_receiver();

 private:
  std::mutex mutex_;
  std::optional<host::Result<void>> message_;
  std::size_t senders_ = 0;
  bool receiver_closed_ = false;
  std::stop_source wake_;
};

}  // namespace pelora::desktop_share
