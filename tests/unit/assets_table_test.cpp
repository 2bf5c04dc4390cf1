// The embedded asset table: lookups, streamed decoding, and the hashes pages are served with.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "pelora/config/app_context.hpp"
#include "pelora/config/embedded_assets.hpp"
#include "support/test_assets.hpp"

namespace {

using pelora::testing::as_text;
using pelora::testing::TestAssetSet;

// Builds small asset tables in memory and checks what they answer, then checks the generated table
// by the same calls. Each test fills a TestAssetSet, takes a table from it and from then on
// queries that table: find_asset for decoded bytes, list_assets for the stored entries,
// script_hashes and page_script_hashes for the sources a page may run. sample_text supplies varied
// text of an exact length, cutting its last line short, so that long assets can be compared byte
// for byte. The last test checks the scripts from global_api_scripts and their order.
std::string sample_text(std::size_t size) {
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; text.size() < size; ++i) text += "const value" + std::to_string(i % 977) + " = " + std::to_string(i) + ";\n";
  text.resize(size);
  return text;
}

TEST(EmbeddedAssetTable, FindsFilesByExactKey) {
  TestAssetSet set;
  std::string big = sample_text(200000);  // many 4096-byte steps in and out
  set.add("/index.html", "<!DOCTYPE html><p>app</p>").add("/assets/big.js", big).add("/empty.txt", "");
  auto table = set.table();

  EXPECT_EQ(as_text(table.find_asset("/index.html").value()), "<!DOCTYPE html><p>app</p>");
  EXPECT_EQ(as_text(table.find_asset("/assets/big.js").value()), big);
  auto empty = table.find_asset("/empty.txt");
  ASSERT_TRUE(empty.has_value());  // an empty file is present, with no bytes
  EXPECT_TRUE(empty->empty());

  // Each key misses a stored one by a single step: letter case, the leading slash, a trailing
  // slash, a folder name, nothing at all, or one letter too few. A lookup that normalised keys or
  // matched prefixes would find some of them.
  for (std::string_view missing : {"/Index.html", "index.html", "/index.html/", "/assets", "", "/index.htm"})
    EXPECT_FALSE(table.find_asset(missing).has_value()) << missing;
}

TEST(EmbeddedAssetTable, StreamsThatDoNotDecodeCountAsAbsent) {
  auto good = pelora::assets::compress_asset(std::vector<std::uint8_t>(50000, 'a'));
  auto text = sample_text(100000);
  auto long_stream = pelora::assets::compress_asset(std::vector<std::uint8_t>(text.begin(), text.end()));
  auto truncated = long_stream;
  truncated.resize(truncated.size() / 2);
  // One missing byte must be enough. A decoder that handed over its output so far, without asking
  // whether the stream had ended, could pass this one as complete.
  auto cut_at_end = good;
  cut_at_end.pop_back();
  auto flipped = long_stream;
  // The first eight bytes stay intact, so the damage starts inside the stream and not at its
  // opening.
  for (std::size_t i = 8; i < flipped.size(); i += 5) flipped[i] ^= 0x5a;

  TestAssetSet set;
  set.add_raw("/good.txt", good)
      .add_raw("/truncated.js", truncated)
      .add_raw("/cut.txt", cut_at_end)
      .add_raw("/corrupt.js", flipped)
      .add_raw("/nothing.txt", {})
      .add_raw("/garbage.txt", {0xff, 0xff, 0xff, 0xff});
  auto table = set.table();

  // The undamaged stream goes in through add_raw as well, which ties the absences below to the
  // damage and not to the way the streams were added.
  EXPECT_EQ(table.find_asset("/good.txt").value().size(), 50000u);
  for (std::string_view key : {"/truncated.js", "/cut.txt", "/corrupt.js", "/nothing.txt", "/garbage.txt"})
    EXPECT_FALSE(table.find_asset(key).has_value()) << key;
}

TEST(EmbeddedAssetTable, ListsEntriesInItsFixedOrderAndEachCallDecodesAfresh) {
  TestAssetSet set;
  set.add("/b.txt", "b").add("/a.txt", "a").add("/c/d.txt", "d");
  auto table = set.table();
  auto entries = table.list_assets();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].key, "/b.txt");
  EXPECT_EQ(entries[1].key, "/a.txt");
  EXPECT_EQ(entries[2].key, "/c/d.txt");
  EXPECT_EQ(pelora::assets::declared_window_bits(entries[2].stored), 22);

  auto first = table.find_asset("/a.txt");
  // Changes the returned bytes before asking again. If the table handed out a shared buffer, the
  // second lookup would give "a!".
  first->push_back('!');
  EXPECT_EQ(as_text(table.find_asset("/a.txt").value()), "a");

  auto copy = table;  // what the application context holds
  EXPECT_EQ(as_text(copy.find_asset("/c/d.txt").value()), "d");
}

TEST(EmbeddedAssetTable, PageHashesAreEveryScriptHashThenThePagesOwn) {
  TestAssetSet set;
  set.add("/index.html", "<html><script type=\"application/ld+json\">{}</script><script src=\"/a.js\"></script></html>")
      .add("/plain.html", "<html><script src=\"/a.js\"></script></html>")
      .add("/a.js", "a();\r\n")
      .add("/b.js", "b();\n")
      .add("/c.css", "p{}");
  auto table = set.table();

  auto scripts = table.script_hashes();
  ASSERT_EQ(scripts.size(), 2u);
  // /a.js is stored with CR LF but hashed as if it ended in LF alone. The page and style files add
  // nothing here, so five assets give two hashes.
  EXPECT_EQ(scripts[0], pelora::assets::sha256_source("a();\n"));

  auto index = table.page_script_hashes("/index.html");
  // Two script files plus the inline block make three. The script tag with a src has no text of
  // its own and adds no hash.
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(std::vector(index.begin(), index.begin() + 2), scripts);
  EXPECT_EQ(index[2], pelora::assets::sha256_source("{}"));
  EXPECT_EQ(table.page_script_hashes("/plain.html"), scripts);
  // No asset has the key /auth, and the answer is still the script file hashes, not an empty list.
  EXPECT_EQ(table.page_script_hashes("/auth"), scripts);
}

// The table the build made from the front-end folder.
TEST(EmbeddedAssetTable, GeneratedTableHoldsTheStandInPages) {
  const auto& table = pelora::config::embedded_assets();
  auto entries = table.list_assets();
  std::set<std::string> keys;
  std::size_t scripts = 0;
  for (const auto& entry : entries) {
    // The set swallows duplicates, so comparing its size with the entry count after the loop
    // proves that the keys are unique.
    keys.emplace(entry.key);
    EXPECT_TRUE(entry.key.starts_with("/")) << entry.key;
    EXPECT_EQ(pelora::assets::declared_window_bits(entry.stored), 22) << entry.key;
    EXPECT_TRUE(table.find_asset(entry.key).has_value()) << entry.key;
    if (entry.key.ends_with(".js")) ++scripts;
  }
  EXPECT_EQ(keys.size(), entries.size());
  for (const char* page : {"/index.html", "/home.html", "/offline.html", "/offline.js", "/home.js"})
    EXPECT_TRUE(keys.count(page)) << page;
  EXPECT_EQ(table.script_hashes().size(), scripts);

  // Stored with CR LF, listed by the hash of its LF form.
  auto offline = as_text(table.find_asset("/offline.js").value());
  EXPECT_NE(offline.find("\r\n"), std::string::npos);
  std::string lf = offline;
  // Drops every CR, which equals turning CR LF into LF only while the file has no CR standing
  // alone.
  lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
  auto hashes = table.script_hashes();
  EXPECT_NE(std::find(hashes.begin(), hashes.end(), pelora::assets::sha256_source(lf)), hashes.end());

  // The application page's one inline script is its structured-data block.
  EXPECT_EQ(table.page_script_hashes("/index.html").size(), scripts + 1);
  EXPECT_EQ(table.page_script_hashes("/offline.html").size(), scripts);
}

TEST(GlobalApiScripts, CoreObjectFirstThenOnePluginGroupEach) {
  auto scripts = pelora::config::global_api_scripts();
  ASSERT_EQ(scripts.size(), 8u);
  EXPECT_NE(scripts[0].find("Object.defineProperty(window, '__PELORA__'"), std::string::npos);
  const char* groups[] = {"autostart", "clipboardManager", "deepLink", "notification", "opener", "process", "updater"};
  // Index 0 holds the core object, so group i is expected at i + 1, and the order of the names
  // above is part of the check.
  for (std::size_t i = 0; i < 7; ++i)
    EXPECT_NE(scripts[i + 1].find(std::string("Object.defineProperty(api, '") + groups[i] + "'"), std::string::npos)
        << groups[i];
}

}  // namespace
