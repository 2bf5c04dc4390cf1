#pragma once
// The windows the web client opens from the main window for screen sharing: a blank page the
// client fills in itself, recognised by one marker address.
#include <string>

#include "host/app.hpp"

namespace pelora {

inline constexpr const char* screen_share_marker_url = "about:blank#pelora-screen-share";
inline constexpr const char* screen_share_label_prefix = "screen-share-";

// The main web view's new-window handler: the marker address, asked for by a page of the app
// origin, opens a screen-share window; every other request (or a window that cannot be created)
// is denied.
host::NewWindowResponse open_screen_share_window(const host::AppHandle& app, const host::NewWindowRequest& request);
// A screen-share web view may show only the blank page and the marker address.
bool screen_share_navigation_filter(const std::string& url);
// The window's title follows its page's document title.
void screen_share_window_on_title_changed(host::Window& window, const std::string& title);

}  // namespace pelora
