// The build-time half of the asset table: stored streams and the policy hashes of scripts.
#include <gtest/gtest.h>

#include "asset_codec.hpp"

namespace {

using pelora::assets::Bytes;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(AssetCodec, HashSourcesAreSha256InStandardBase64) {
  // Known digests: the empty text and "abc".
  EXPECT_EQ(pelora::assets::sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(pelora::assets::sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // A source has a fixed length for any text: two quotes, the 7 characters of "sha256-" and 44 of
  // base64 for 32 bytes make 53. The quotes belong to the policy syntax.
  EXPECT_EQ(pelora::assets::sha256_source("console.log(1)\n").size(), 53u);
}

TEST(AssetCodec, ScriptFilesAreHashedWithCrLfReadAsLf) {
  struct Case {
    std::string_view stored;
    std::string_view hashed_as;
  };
  const Case cases[] = {
      {"a();\r\nb();\r\n", "a();\nb();\n"},
      {"a();\nb();\n", "a();\nb();\n"},
      {"a();\r\n\r\n", "a();\n\n"},
      {"a();\rb();", "a();\rb();"},      // a lone CR is not a line end pair
      {"a();\r\r\nb();", "a();\r\nb();"},  // only the CR right before the LF goes
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pelora::assets::script_file_hash(c.stored), pelora::assets::sha256_source(c.hashed_as)) << c.stored;
  // For a file stored with CR LF the policy hash therefore differs from a hash of its stored
  // bytes.
  EXPECT_NE(pelora::assets::script_file_hash("a();\r\n"), pelora::assets::sha256_source("a();\r\n"));
}

TEST(AssetCodec, InlineScriptsAreTheElementsWithoutSource) {
  // Each element tests one rule. Script tags inside a comment or a style do not count, nor does
  // the longer tag name "scripts". Tag names ignore case, a ">" inside quotes does not end the
  // tag, and data-src is not src. A data block such as ld+json is listed too.
  const std::string_view page =
      "<!DOCTYPE html><html lang=\"ru\"><head>"
      "<script type=\"module\" src=\"/assets/index.js\"></script>"
      "<!-- <script>commented()</script> -->"
      "<script type=\"application/ld+json\">{\"name\":\"Pelora\"}</script>"
      "<style nonce=\"x\">p::after { content: \"<script>no()</script>\"; }</style>"
      "</head><body>"
      "<SCRIPT data-note=\"a > b\">first()</SCRIPT>"
      "<scripts>not a script</scripts>"
      "<script>line1\r\nline2\rline3</script>"
      "<script data-src=\"x\">second()</script>"
      "</body></html>";
  auto scripts = pelora::assets::inline_scripts(page);
  ASSERT_EQ(scripts.size(), 4u);
  EXPECT_EQ(scripts[0], "{\"name\":\"Pelora\"}");
  EXPECT_EQ(scripts[1], "first()");
  // Here a lone CR becomes LF as well, whereas script_file_hash leaves it alone.
  EXPECT_EQ(scripts[2], "line1\nline2\nline3");  // as the HTML parser hands it to the browser
  EXPECT_EQ(scripts[3], "second()");
  EXPECT_TRUE(pelora::assets::inline_scripts("<p>no scripts</p>").empty());
}

TEST(AssetCodec, EveryStreamDeclaresA22BitWindowAndRoundTrips) {
  // Sizes of 0, 1 and 300000 bytes would all fit a smaller window, so a compressor that chose the
  // window by input size would fail here. The changing letter at every seventh place keeps the
  // text from being a single run.
  std::string large(300000, 'x');
  for (std::size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>('a' + i % 26);
  for (std::string_view file : {std::string_view(""), std::string_view("a"), std::string_view(large)}) {
    auto stream = pelora::assets::compress_asset(bytes_of(file));
    EXPECT_EQ(pelora::assets::declared_window_bits(stream), 22) << file.size();
    auto decoded = pelora::assets::decode_whole_stream(stream, file.size());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes_of(file));
  }
}

TEST(AssetCodec, RoundTripCheckCatchesAStreamThatIsNotTheFile) {
  auto stream = pelora::assets::compress_asset(bytes_of("hello, world"));
  // The text has 12 bytes, so an expected size of 5 must be refused rather than give a shortened
  // file.
  EXPECT_FALSE(pelora::assets::decode_whole_stream(stream, 5).has_value());  // holds more than expected
  auto truncated = stream;
  truncated.resize(truncated.size() - 1);
  EXPECT_FALSE(pelora::assets::decode_whole_stream(truncated, 12).has_value());
  // An empty stream has no header to read the window from, so there is no value instead of a
  // default.
  EXPECT_FALSE(pelora::assets::declared_window_bits({}).has_value());
}

}  // namespace
