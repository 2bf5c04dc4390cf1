#include "host/asset_protocol.hpp"

#include "host/log.hpp"

#include <algorithm>

#include "utf8.hpp"

namespace host {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" followed by anything but two hex digits stays as written.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The decoded request path without its leading "/"; "index.html" when nothing is left.
std::string request_asset_path(std::string_view request_path) {
  auto path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = to_valid_utf8(percent_decode(path));
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  if (decoded.empty()) decoded = "index.html";
  return decoded;
}

// "/" + the candidate's components joined by "/"; a backslash separates components too.
std::string candidate_key(std::string_view candidate) {
  std::string key;
  std::size_t start = 0;
  while (start <= candidate.size()) {
    auto end = candidate.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = candidate.size();
    if (end > start) {
      key += '/';
      key.append(candidate.substr(start, end - start));
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

}  // namespace

std::vector<std::string> asset_candidates(std::string_view request_path) {
  std::string path = request_asset_path(request_path);
  std::vector<std::string> keys;
  for (const auto& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    auto key = candidate_key(candidate);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  return keys;
}

AssetResponse serve_asset(const AppContext& context, std::string_view request_path) {
  AssetResponse response;
  if (!context.assets) return response;
  std::optional<Bytes> content;
  std::string served_key;
  for (auto& key : asset_candidates(request_path)) {
    content = context.assets->find_asset(key);
    if (content) {
      served_key = std::move(key);
      break;
    }
    log::debug("asset {} not found, trying the next candidate", key);
  }
  if (!content) {
    log::debug("no asset answers the request for {}", request_path.substr(0, request_path.find_first_of("?#")));
    return response;
  }

  response.status = 200;
  if (served_key.ends_with(".html")) {
    auto page = prepare_html_page(context.config, *content, context.assets->page_script_hashes(served_key));
    response.body.assign(page.html.begin(), page.html.end());
    if (!page.policy.empty()) response.headers.emplace_back("Content-Security-Policy", std::move(page.policy));
  } else {
    response.body = std::move(*content);
  }
  response.content_type = asset_content_type(response.body, request_asset_path(request_path), served_key);
  response.headers.emplace(response.headers.begin(), "Content-Type", response.content_type);
  return response;
}

}  // namespace host
