#include "pelora/config/embedded_assets.hpp"

namespace pelora::config {

std::optional<host::Bytes> EmbeddedAssetTable::find_asset(std::string_view) const { return std::nullopt; }
std::vector<std::string> EmbeddedAssetTable::list_assets() const { return {}; }
std::vector<std::string> EmbeddedAssetTable::script_hashes() const { return {}; }
std::vector<std::string> EmbeddedAssetTable::page_script_hashes(std::string_view) const { return {}; }

const EmbeddedAssetTable& embedded_assets() {
  static const EmbeddedAssetTable table;
  return table;
}

}  // namespace pelora::config
