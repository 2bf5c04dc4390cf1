#pragma once
// The web client's files, compiled in. Placeholder until the asset generator lands: no files.
#include <map>
#include <string>
#include <vector>

#include "host/assets.hpp"

namespace pelora::config {

class EmbeddedAssetTable final : public host::AssetProvider {
 public:
  std::optional<host::Bytes> find_asset(std::string_view key) const override;
  std::vector<std::string> list_assets() const override;
  std::vector<std::string> script_hashes() const override;
  std::vector<std::string> page_script_hashes(std::string_view key) const override;
};

// The descriptor start-up hands to the context thread.
const EmbeddedAssetTable& embedded_assets();

}  // namespace pelora::config
