#pragma once
// Shared buffers for WebKitGTK web views: the page receives each posted payload as an
// ArrayBuffer through "sharedbufferreceived" on window.chrome.webview, with the header JSON
// as the event's `additionalData`, and hands it back with chrome.webview.releaseBuffer().
//
// WebKit has no such feature, so a web-process extension (web_extension/) is the receiver and
// this channel, one per web view, is the sender. The context must have the extension
// installed (prepare_shared_buffers) before it starts its first web process.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "host/clock.hpp"
#include "shared_buffer_pool.hpp"
#include "shared_buffers.hpp"

namespace host::gtk {

// Where the build put the receiver extension (a build setting).
std::string shared_buffer_extension_directory();

// Points `context` at the receiver extension in `directory`. Web processes that are already
// running keep what they started with. The directory is the context's only web-extension
// directory: other extensions of the program belong in it too.
void install_shared_buffer_receiver(WebKitWebContext* context, const std::string& directory);

struct SharedBufferChannelOptions {
  SharedBufferPoolOptions pool;
  std::shared_ptr<Clock> clock;  // the system clock when empty
};

// Main thread only, like the web view it serves. A payload is copied into its slot on a thread of
// the channel's own, so that a 4K frame does not hold the main thread; small ones, with nothing
// else being copied, are copied in place. Posts are sent in the order they were made.
class WebKitSharedBufferChannel final : public SharedBufferChannel {
 public:
  // Starts listening to the view's receiver and asks whether it is there.
  explicit WebKitSharedBufferChannel(WebKitWebView* view, SharedBufferChannelOptions options = {});
  ~WebKitSharedBufferChannel() override;
  WebKitSharedBufferChannel(const WebKitSharedBufferChannel&) = delete;
  WebKitSharedBufferChannel& operator=(const WebKitSharedBufferChannel&) = delete;

  // Takes a free slot, copies `bytes` into it and sends it to the page. Never waits: it fails at
  // once when the header is not a JSON object, the receiver has not announced itself or stopped
  // answering, or every slot of the header's kind is still on its way to the page (a slot is
  // free again once the page's process has copied it, whatever the page keeps). Success means the
  // buffer is on its way to the page's current document. The channel keeps `bytes` only until
  // they are copied.
  void post(SharedBufferPayload bytes, std::string header_json, SharedBufferPosted posted) override;

  const SharedBufferPool& pool() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace host::gtk
