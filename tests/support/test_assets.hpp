#pragma once
// A small embedded asset table made from test data the way the build makes the real one.
#include <deque>
#include <string>
#include <vector>

#include "asset_codec.hpp"
#include "pelora/config/embedded_assets.hpp"

namespace pelora::testing {

class TestAssetSet {
 public:
  // Compressed and hashed as the build does it.
  TestAssetSet& add(std::string key, std::string_view content) {
    auto stream = assets::compress_asset(
        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    auto& entry = add_stream(std::move(key), std::move(stream));
    if (entry.key.ends_with(".js")) script_hashes_.push_back(assets::script_file_hash(content));
    if (entry.key.ends_with(".html"))
      for (const auto& script : assets::inline_scripts(content)) entry.page_hashes.push_back(assets::sha256_source(script));
    return *this;
  }
  // Stored exactly as given: for corrupt and truncated streams.
  TestAssetSet& add_raw(std::string key, assets::Bytes stream) {
    add_stream(std::move(key), std::move(stream));
    return *this;
  }

  const std::vector<std::string>& script_hashes() const { return script_hashes_; }

  // The table views this set, which must outlive it and not change afterwards.
  config::EmbeddedAssetTable table() {
    assets_.clear();
    pages_.clear();
    hash_views_.clear();
    page_hash_views_.clear();
    for (const auto& hash : script_hashes_) hash_views_.push_back(hash);
    for (auto& entry : entries_) {
      assets_.push_back({entry.key, entry.stream});
      if (!entry.key.ends_with(".html")) continue;
      auto& views = page_hash_views_.emplace_back();
      for (const auto& hash : entry.page_hashes) views.push_back(hash);
      pages_.push_back({entry.key, views});
    }
    return config::EmbeddedAssetTable({assets_, hash_views_, pages_});
  }

 private:
  struct Entry {
    std::string key;
    assets::Bytes stream;
    std::vector<std::string> page_hashes;
  };
  Entry& add_stream(std::string key, assets::Bytes stream) {
    return entries_.emplace_back(Entry{std::move(key), std::move(stream), {}});
  }

  std::deque<Entry> entries_;
  std::vector<std::string> script_hashes_;
  std::vector<config::EmbeddedAsset> assets_;
  std::vector<std::string_view> hash_views_;
  std::deque<std::vector<std::string_view>> page_hash_views_;
  std::vector<config::EmbeddedPageHashes> pages_;
};

inline std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace pelora::testing
