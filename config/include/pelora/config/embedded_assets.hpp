#pragma once
// The web client's files, compiled in: one Brotli stream per file keyed by its URL path, plus the
// script hashes that every served page's policy lists. The build generates the constant tables
// from the front-end folder; this class only reads them.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/assets.hpp"

namespace pelora::config {

struct EmbeddedAsset {
  std::string_view key;                 // "/index.html"
  std::span<const std::uint8_t> stream;  // the whole file as one Brotli stream
};

struct EmbeddedPageHashes {
  std::string_view key;                         // an HTML page
  std::span<const std::string_view> hashes;     // its inline scripts, in document order
};

// Views of constant tables; whoever builds a table keeps them alive for as long as it is used.
struct EmbeddedAssetData {
  std::span<const EmbeddedAsset> assets;          // fixed order, unique keys
  std::span<const std::string_view> script_hashes;  // one per ".js" key
  std::span<const EmbeddedPageHashes> pages;
};

// The tables generated from the front-end folder at build time.
EmbeddedAssetData generated_asset_data();

// Copies are cheap and share one lookup index; the tables themselves are never copied.
class EmbeddedAssetTable final : public host::AssetProvider {
 public:
  explicit EmbeddedAssetTable(EmbeddedAssetData data);

  // A fresh buffer with the decoded file; none when the key is unknown or its stream does not
  // decode to its end.
  std::optional<host::Bytes> find_asset(std::string_view key) const override;
  std::vector<host::AssetEntry> list_assets() const override;
  std::vector<std::string> script_hashes() const override;
  // Every script hash, then the inline-script hashes of the page at `key`.
  std::vector<std::string> page_script_hashes(std::string_view key) const override;

 private:
  struct Index;
  EmbeddedAssetData data_;
  std::shared_ptr<const Index> index_;
};

// Decodes one stored stream in 4096-byte steps; none for a corrupt or truncated stream.
std::optional<host::Bytes> decode_asset_stream(std::span<const std::uint8_t> stream);

// The descriptor start-up hands to the context thread.
const EmbeddedAssetTable& embedded_assets();

}  // namespace pelora::config
