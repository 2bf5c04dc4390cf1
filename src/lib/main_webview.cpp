#include "lib/main_webview.hpp"

#include <memory>

namespace pelora {

void configure_webview(const host::AppHandle& app, host::PlatformWebview& webview) {
  (void)webview.set_browser_accelerator_keys_enabled(false);
  // The handler lives in the web view, which the application owns: it must not own the application.
  (void)webview.add_permission_requested_handler([weak = app.downgrade()](host::PermissionRequest& request) -> host::Result<void> {
    auto handle = weak.upgrade();
    if (!handle) return {};
    return allow_media_permission(*handle, request);
  });
}

host::Result<void> allow_media_permission(const host::AppHandle& app, host::PermissionRequest& request) {
  const bool media = request.kind == host::PermissionKind::Microphone || request.kind == host::PermissionKind::Camera;
  // Decided on the parsed address (scheme, host and port), never on a prefix of its text.
  if (media && app.is_app_origin(request.uri)) request.state = host::PermissionState::Allow;
  return {};
}

}  // namespace pelora
