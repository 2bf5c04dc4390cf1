#pragma once
// Engine settings of the main window's web view that the portable window API does not cover.
#include "host/app.hpp"

namespace pelora {

// Turns the browser's own keyboard shortcuts off and installs allow_media_permission. Each step
// is best effort: a failure leaves that setting at the engine's default.
void configure_webview(const host::AppHandle& app, host::PlatformWebview& webview);
// Lets the web client's own pages use the microphone and camera without a prompt; every other
// request keeps the engine's default handling.
host::Result<void> allow_media_permission(const host::AppHandle& app, host::PermissionRequest& request);

}  // namespace pelora
