#pragma once
// The embedded web client as the framework sees it: files by key, and the script hashes that the
// served pages' policy lists.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/types.hpp"

namespace host {

// One stored file: its key and its bytes as stored (compressed), viewed in the provider's tables.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> stored;
};

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // Decoded bytes of the file at `key` ("/index.html"); none when missing or undecodable.
  virtual std::optional<Bytes> find_asset(std::string_view key) const = 0;
  // Every stored file, in the provider's fixed order.
  virtual std::vector<AssetEntry> list_assets() const = 0;
  // "'sha256-…'" sources of every script asset.
  virtual std::vector<std::string> script_hashes() const = 0;
  // The sources a page at `key` lists in "script-src": every script asset's hash, then the hashes
  // of the page's own inline scripts.
  virtual std::vector<std::string> page_script_hashes(std::string_view key) const = 0;
};

struct AssetResponse {
  int status = 404;
  std::string content_type;
  Headers headers;  // includes Content-Type and, for HTML pages, Content-Security-Policy
  Bytes body;
};

}  // namespace host
