// Stands in until the web-process channel exists: every post fails plainly.
#include "shared_buffers.hpp"

namespace host::gtk {

namespace {
class UnavailableChannel final : public SharedBufferChannel {
 public:
  Result<void> post(const Bytes&, const std::string&) override { return Error{"shared buffers unavailable"}; }
};
}  // namespace

void prepare_shared_buffers(WebKitWebContext*) {}

std::unique_ptr<SharedBufferChannel> make_shared_buffer_channel(WebKitWebView*) {
  return std::make_unique<UnavailableChannel>();
}

}  // namespace host::gtk
