#include "host/channel.hpp"

#include "app_shared.hpp"

namespace host {

Channel::Channel(std::uint64_t id, std::shared_ptr<const ChannelTarget> target) : id_(id), target_(std::move(target)) {}

std::string channel_dispatch_script(std::uint64_t id, const Json& message) {
  return "window.__PELORA_IPC__?.dispatchChannel?.(" + std::to_string(id) + "," + message.dump() + ");";
}

void Channel::send(const Json& message) const {
  if (!target_) return;
  auto app = target_->app.lock();
  if (!app) return;
  // Always through the main thread's queue, also from the main thread itself: one FIFO keeps a
  // thread's messages in their order.
  (void)AppHandle(app).run_on_main_thread([target = target_, script = channel_dispatch_script(id_, message)] {
    auto window = target->window.lock();
    if (!window || !window->alive() || !target->document || target->document->load() != target->document_at_call) return;
    (void)window->eval(script);
  });
}

}  // namespace host
