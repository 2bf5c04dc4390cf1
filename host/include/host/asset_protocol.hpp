#pragma once
// Serving the embedded asset set to web views: request path in, response out. Backend-independent;
// every backend's local-origin handler calls this.
#include <string_view>

#include "host/assets.hpp"
#include "host/context.hpp"

namespace host {

AssetResponse serve_asset(const AppContext& context, std::string_view request_path);

}  // namespace host
