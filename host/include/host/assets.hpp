#pragma once
// The embedded web client as the framework sees it: files by key, and the script hashes that the
// served pages' policy lists.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/types.hpp"

namespace host {

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // Decoded bytes of the file at `key` ("/index.html"); none when missing or undecodable.
  virtual std::optional<Bytes> find_asset(std::string_view key) const = 0;
  virtual std::vector<std::string> list_assets() const = 0;
  // "'sha256-…'" sources of every script asset.
  virtual std::vector<std::string> script_hashes() const = 0;
  // "'sha256-…'" sources of the inline scripts of the HTML page at `key`.
  virtual std::vector<std::string> page_script_hashes(std::string_view key) const = 0;
};

struct AssetResponse {
  int status = 404;
  std::string content_type;
  Headers headers;  // includes Content-Type and, for HTML pages, Content-Security-Policy
  Bytes body;
};

}  // namespace host
