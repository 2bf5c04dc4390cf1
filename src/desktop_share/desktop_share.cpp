// Sharing is not built yet: every share fails the way a failed share reports itself.
#include "desktop_share/desktop_share.hpp"

namespace pelora::desktop_share {

void desktop_share_file(host::Invoke& call) { call.reject("share_failed"); }

}  // namespace pelora::desktop_share
