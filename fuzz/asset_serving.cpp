// Request paths come from any page in a window. Whatever the path, the answer is one of the
// table's own files, looked up by one of at most four clean keys: never anything outside the
// table, never a crash.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "host/asset_protocol.hpp"
#include "support/test_assets.hpp"

namespace {

// The expected contents are all different, so a body tells which file it came from. The PNG text
// is given its length, 16, because its first null byte would otherwise end it after eight.
const std::map<std::string, std::string>& files() {
  static const std::map<std::string, std::string> table{
      {"/index.html", "<!DOCTYPE html><html><head><script type=\"module\" src=\"/assets/index.js\"></script></head></html>"},
      {"/assets/index.js", "import './app.js';\n"},
      {"/app/index.html", "<!DOCTYPE html><p>nested</p>"},
      {"/app/settings", "<!DOCTYPE html><p>settings</p>"},
      {"/brand/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"/a/b.txt", "b"},
      {"/\xd0\xbf.txt", "cyrillic"},
  };
  return table;
}

// table is built from set and context points at table, so the members are declared in the order
// that destroys users before what they use.
struct Served {
  pelora::testing::TestAssetSet set;
  std::optional<pelora::config::EmbeddedAssetTable> table;
  host::AppContext context;

  Served() {
    for (const auto& [key, content] : files()) set.add(key, content);
    // This key is in the table but not in files(), so a request for it passes only if another
    // candidate is served.
    set.add_raw("/broken.js", {0x1b, 0x03, 0x00, 0xff, 0xee});
    table.emplace(set.table());
    // The deleter does nothing because table is a member and not a heap object of its own; the
    // pointer must not outlive this struct.
    context.assets = std::shared_ptr<const host::AssetProvider>(&*table, [](const host::AssetProvider*) {});
    context.config.csp = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}};
  }
};

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    // The shift drops the length bits of the lead byte: for 0xd0 0xbf the mask is 0x1f, leaving
    // 0x10, and the next byte makes it 0x43f.
    std::uint32_t point = length == 1 ? c : c & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = point << 6 | (next & 0x3f);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // A value too small for its length is an overlong form: 0xc0 0x80 gives 0, below 0x80.
    // Surrogates and values past 0x10ffff are refused as well.
    if (point < smallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

bool clean_key(std::string_view key) {
  if (!key.starts_with('/') || key.find('\\') != std::string_view::npos || !valid_utf8(key)) return false;
  return key == "/" || (key.find("//") == std::string_view::npos && !key.ends_with('/'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and reused, so later inputs skip the set-up.
  static Served served;
  std::string_view path(reinterpret_cast<const char*>(data), size);

  auto keys = host::asset_candidates(path);
  FUZZ_CHECK(!keys.empty() && keys.size() <= 4);
  FUZZ_CHECK(std::find(keys.begin(), keys.end(), "/index.html") != keys.end());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    FUZZ_CHECK(clean_key(keys[i]));
    FUZZ_CHECK(std::find(keys.begin() + i + 1, keys.end(), keys[i]) == keys.end());
  }

  // The table has "/index.html", a candidate of every request.
  auto response = host::serve_asset(served.context, path);
  FUZZ_CHECK(response.status == 200);
  std::string body(response.body.begin(), response.body.end());
  auto from = std::find_if(keys.begin(), keys.end(), [&](const std::string& key) {
    auto file = files().find(key);
    return file != files().end() && file->second == body;
  });
  FUZZ_CHECK(from != keys.end());
  FUZZ_CHECK(!response.headers.empty() && response.headers.front().first == "Content-Type" &&
             response.headers.front().second == response.content_type);
  // The policy must follow the key's suffix, not the content: "/app/settings" holds HTML but is
  // expected without one.
  FUZZ_CHECK(host::find_header(response.headers, "Content-Security-Policy").has_value() == from->ends_with(".html"));
  return 0;
}
