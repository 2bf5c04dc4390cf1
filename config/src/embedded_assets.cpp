/*
 * Looks up compiled-in files by key and decodes them on demand. The constructor indexes the
 * constant tables once; find_asset turns a key into a table position and hands that stream to
 * decode_asset_stream, so a repeated lookup decodes again and nothing is cached. list_assets gives
 * out the streams still compressed. After construction the table and its index are only read.
 */
#include "pelora/config/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_map>

namespace pelora::config {

namespace {

constexpr std::size_t step = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

// The keys are views into the constant tables, not copies, so the index is valid only as long as
// those tables are.
struct EmbeddedAssetTable::Index {
  std::unordered_map<std::string_view, std::size_t> assets;
  std::unordered_map<std::string_view, std::span<const std::string_view>> pages;
};

EmbeddedAssetTable::EmbeddedAssetTable(EmbeddedAssetData data) : data_(data) {
  auto index = std::make_shared<Index>();
  index->assets.reserve(data_.assets.size());
  // emplace keeps the first entry for a repeated key, so a later duplicate would be listed but not
  // found.
  for (std::size_t i = 0; i < data_.assets.size(); ++i) index->assets.emplace(data_.assets[i].key, i);
  for (const auto& page : data_.pages) index->pages.emplace(page.key, page.hashes);
  index_ = std::move(index);
}

std::optional<host::Bytes> decode_asset_stream(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) throw std::bad_alloc();
  host::Bytes out;
  out.reserve(stream.size());
  std::uint8_t chunk[step];
  std::size_t offset = 0;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = stream.data();
  while (true) {
    // Refill only when the decoder has used up the last piece: a 5000-byte stream goes in as 4096
    // bytes, then 904.
    if (available_in == 0 && offset < stream.size()) {
      next_in = stream.data() + offset;
      available_in = std::min(step, stream.size() - offset);
      offset += available_in;
    }
    std::size_t available_out = step;
    std::uint8_t* next_out = chunk;
    auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // next_out marks how far the decoder wrote. The bytes are saved before the result is looked
    // at, because the final call can deliver output too.
    out.insert(out.end(), chunk, next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The stream ended before the decoder saw its last meta-block.
        if (offset >= stream.size() || available_in != 0) return std::nullopt;
        break;
      // There is more output than the chunk could hold: the next pass offers it empty again and
      // keeps the input not yet read.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<host::Bytes> EmbeddedAssetTable::find_asset(std::string_view key) const {
  auto found = index_->assets.find(key);
  if (found == index_->assets.end()) return std::nullopt;
  return decode_asset_stream(data_.assets[found->second].stream);
}

std::vector<host::AssetEntry> EmbeddedAssetTable::list_assets() const {
  std::vector<host::AssetEntry> entries;
  entries.reserve(data_.assets.size());
  for (const auto& asset : data_.assets) entries.push_back({asset.key, asset.stream});
  return entries;
}

std::vector<std::string> EmbeddedAssetTable::script_hashes() const {
  return {data_.script_hashes.begin(), data_.script_hashes.end()};
}

std::vector<std::string> EmbeddedAssetTable::page_script_hashes(std::string_view key) const {
  auto hashes = script_hashes();
  if (auto page = index_->pages.find(key); page != index_->pages.end())
    hashes.insert(hashes.end(), page->second.begin(), page->second.end());
  return hashes;
}

const EmbeddedAssetTable& embedded_assets() {
  static const EmbeddedAssetTable table(generated_asset_data());
  return table;
}

}  // namespace pelora::config
