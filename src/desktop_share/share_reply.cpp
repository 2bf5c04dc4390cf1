#include "desktop_share/share_reply.hpp"

namespace pelora::desktop_share {

ShareReply::Sender::Sender(std::shared_ptr<ShareReply> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex_);
  ++channel_->senders_;
}

ShareReply::Sender ShareReply::Sender::another() const {
  if (!channel_) return Sender();
  return Sender(channel_);
}

ShareReply::Sender::~Sender() {
  if (!channel_) return;
  bool last = false;
  {
    std::lock_guard lock(channel_->mutex_);
    last = --channel_->senders_ == 0;
  }
  if (last) channel_->wake_.request_stop();
}

void ShareReply::Sender::try_send(host::Result<void> message) const {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex_);
    if (channel_->message_ || channel_->receiver_closed_) return;
    channel_->message_ = std::move(message);
  }
  channel_->wake_.request_stop();
}

std::pair<std::shared_ptr<ShareReply>, ShareReply::Sender> ShareReply::open() {
  auto channel = std::make_shared<ShareReply>();
  Sender sender(channel);
  return {channel, std::move(sender)};
}

std::pair<ShareReply::Outcome, host::Result<void>> ShareReply::receive_for(host::Clock& clock, host::Duration timeout,
                                                                           std::stop_token cancel) {
  std::stop_callback cancelled(cancel, [this] { wake_.request_stop(); });
  auto taken = [this]() -> std::optional<std::pair<Outcome, host::Result<void>>> {
    std::lock_guard lock(mutex_);
    if (message_) return std::make_pair(Outcome::Message, *message_);
    if (senders_ == 0) return std::make_pair(Outcome::Closed, host::Result<void>(host::Error{"closed"}));
    return std::nullopt;
  };
  if (auto now = taken()) return *now;
  clock.sleep_for(timeout, wake_.get_token());
  if (auto now = taken()) return *now;
  return {Outcome::Timeout, host::Error{"timeout"}};
}

void ShareReply::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
}

}  // namespace pelora::desktop_share
