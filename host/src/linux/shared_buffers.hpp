#pragma once
// Buffers shared read-only with a web view's page. WebKitGTK has no such facility of its own; the
// channel that provides it (a web-process extension and the memory it maps) lives behind these
// three functions, so that the rest of the backend does not depend on how it is done.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "host/result.hpp"
#include "host/shared_buffer_delivery.hpp"
#include "host/types.hpp"

namespace host::gtk {

class SharedBufferChannel {
 public:
  virtual ~SharedBufferChannel() = default;
  // Hands `bytes` to the page, which receives them with `header_json` as their data; `posted`
  // gets the outcome. Main thread, like `posted`.
  virtual void post(SharedBufferPayload bytes, std::string header_json, SharedBufferPosted posted) = 0;
};

// Called once for the web context, before its first web process starts.
void prepare_shared_buffers(WebKitWebContext* context);

// The channel of one web view, made when the view is made and dropped before the view goes.
std::unique_ptr<SharedBufferChannel> make_shared_buffer_channel(WebKitWebView* view);

}  // namespace host::gtk
