#include "host/asset_protocol.hpp"

namespace host {

AssetResponse serve_asset(const AppContext& context, std::string_view request_path) {
  AssetResponse response;
  if (!context.assets) return response;
  std::string key(request_path.substr(0, request_path.find_first_of("?#")));
  if (key.empty() || key == "/") key = "/index.html";
  if (!key.starts_with("/")) key = "/" + key;
  if (auto bytes = context.assets->find_asset(key)) {
    response.status = 200;
    response.body = std::move(*bytes);
  }
  return response;
}

}  // namespace host
