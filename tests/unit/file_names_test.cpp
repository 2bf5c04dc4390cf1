// Safe file names: the sanitising table, the file system's length limit with the numbered names
// that downloads use, and a property run over hostile names.
#include <gtest/gtest.h>

#include <random>

#include "lib/file_names.hpp"
#include "lib/utf8_text.hpp"

namespace {

using pelora::numbered_file_name;
using pelora::sanitize_download_name;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(FileNames, SanitisingTable) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {std::nullopt, "download"},
      {"", "download"},
      {"   ", "download"},
      {"...", "download"},
      {". . .", "download"},
      {"\tname.txt", "_name.txt"},
      {repeat("a", 200), repeat("a", 180)},
      {repeat("a", 179) + ".txt", repeat("a", 179)},  // the 180th character is the dot, which goes
      {".gitignore", "_.gitignore"},
      {"con.txt", "_con.txt"},
      {"Com1", "_Com1"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"COM\u00B9.log", "_COM\u00B9.log"},
      {"lpt\u00B3", "_lpt\u00B3"},
      {"conout$", "_conout$"},
      {"CONIN$.x", "_CONIN$.x"},
      {"nul", "_nul"},
      {"COM10.txt", "COM10.txt"},
      {"COM0", "COM0"},
      {"LPT0.txt", "LPT0.txt"},
      {"CONIN.txt", "CONIN.txt"},
      {"con .txt", "con .txt"},
      {"\u0441on.txt", "\u0441on.txt"},  // a Cyrillic letter is not an ASCII one
      {"a:b?.txt", "a_b_.txt"},
      {"x\u202Ey.txt", "x_y.txt"},
      {"\u2066a\u2069", "_a_"},
      {"a\"*/<>\\|b", "a_______b"},
      {std::string("a\0b", 3), "a_b"},
      {"a\x7f\u0085\u009fb", "a___b"},
      {"report.pdf. . .", "report.pdf"},
      {"report.pdf\u3000", "report.pdf"},
      {"report.pdf\u3000.", "report.pdf\u3000"},
      {"\u00A0\u1680\u2000name\u200A\u2028\u2029\u202F\u205F", "name"},
      {"\u200Bname", "\u200Bname"},  // a zero-width space is not white space
      {"..hidden", "_..hidden"},
      {" .x", "_.x"},  // trimmed first, then it starts with a dot
      {"\xff\xfe.txt", "\uFFFD\uFFFD.txt"},
  };
  for (const auto& c : cases) {
    auto in = c.in ? std::optional<std::string_view>(*c.in) : std::nullopt;
    EXPECT_EQ(sanitize_download_name(in), c.out) << (c.in ? *c.in : "(absent)");
  }
}

TEST(FileNames, NamesFitTheFileSystemLimitWithTheirExtension) {
  // 179 three-byte characters are 537 bytes: the name is cut at a character boundary, extension kept.
  auto long_name = sanitize_download_name(repeat("\u4E2D", 175) + ".pdf");
  EXPECT_EQ(long_name, repeat("\u4E2D", 83) + ".pdf");  // 249 + 4 bytes; one more would be 256
  EXPECT_EQ(pelora::file_name_units(long_name), 253u);

  // Cut just before a dot or a space at the end: neither may end a name.
  EXPECT_EQ(sanitize_download_name(repeat("\u00E9", 127) + " " + repeat("x", 10)), repeat("\u00E9", 127));
  EXPECT_EQ(sanitize_download_name(repeat("\u00E9", 127) + "." + repeat("x", 10)),
            repeat("\u00E9", 122) + "." + repeat("x", 10));

  // The numbered names fit as well; the extension stays.
  std::string full = repeat("a", 251) + ".pdf";
  ASSERT_EQ(full.size(), 255u);
  EXPECT_EQ(numbered_file_name(full, std::nullopt), full);
  EXPECT_EQ(numbered_file_name(full, 1), repeat("a", 247) + " (1).pdf");
  EXPECT_EQ(numbered_file_name(full, 1234), repeat("a", 244) + " (1234).pdf");
  EXPECT_EQ(numbered_file_name(repeat("\u00E9", 127), 7), repeat("\u00E9", 125) + " (7)");

  // An extension that leaves no room is cut with the rest.
  std::string huge_extension = "a." + repeat("b", 250);
  auto numbered = numbered_file_name(huge_extension, 99);
  EXPECT_EQ(numbered, huge_extension.substr(0, 250) + " (99)");
}

TEST(FileNames, NumberedNamesSplitAtTheLastDot) {
  EXPECT_EQ(numbered_file_name("report.pdf", 1), "report (1).pdf");
  EXPECT_EQ(numbered_file_name("archive.tar.gz", 1), "archive.tar (1).gz");
  EXPECT_EQ(numbered_file_name("README", 2), "README (2)");
  EXPECT_EQ(numbered_file_name("_.gitignore", 3), "_ (3).gitignore");
  EXPECT_EQ(numbered_file_name(".x", 1), ".x (1)");  // a leading dot starts no extension
}

// What a page could send, drawn from the characters that matter to the rules.
std::string random_name(std::mt19937& random) {
  static const char32_t pool[] = {U'a', U'Z', U'0', U'.', U' ', U'/', U'\\', U':', U'*', U'?', U'"', U'<', U'>',
                                  U'|', U'\t', U'\n', 0, 0x7F, 0x85, 0x9F, 0xA0, 0xB9, U'$', U'(', U')',
                                  0x3000, 0x202E, 0x2066, 0x2069, 0x200B, 0xE9, 0x4E2D, 0x1F600, 0xFFFD};
  std::string out;
  std::uniform_int_distribution<int> length(0, 400), pick(0, sizeof pool / sizeof pool[0] - 1), coin(0, 40);
  if (coin(random) == 0) {
    // Raw bytes, ill-formed sequences among them.
    for (int i = length(random); i > 0; --i) out += static_cast<char>(random() & 0xFF);
    return out;
  }
  int count = length(random);
  if (coin(random) < 4) {
    // A reserved device name at the start.
    static const char* reserved[] = {"con", "PRN", "aux", "Nul", "COM1", "lpt9", "CONOUT$", "com\u00B2"};
    out += reserved[random() % 8];
  }
  for (int i = 0; i < count; ++i) pelora::append_utf8(out, pool[pick(random)]);
  return out;
}

TEST(FileNames, PropertyEverySanitisedNameIsSafeAndFitsWithItsNumber) {
  std::mt19937 random(20261216);
  const std::optional<std::uint64_t> numbers[] = {std::nullopt, 1, 9, 10, 4242, UINT64_MAX};
  for (int round = 0; round < 20000; ++round) {
    std::string input = random_name(random);
    std::string name = sanitize_download_name(input);
    SCOPED_TRACE(testing::PrintToString(input));
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(pelora::is_valid_utf8(name));
    for (char32_t c : pelora::decode_utf8(name)) ASSERT_EQ(pelora::sanitize_file_name_chars(c), c) << name;
    ASSERT_NE(name.front(), '.');
    ASSERT_NE(name.back(), '.');
    ASSERT_NE(name.back(), ' ');
    // Every name a download may take in its place fits and stays one component.
    for (auto n : numbers) {
      auto numbered = numbered_file_name(name, n);
      ASSERT_LE(pelora::file_name_units(numbered), pelora::MAX_FILE_NAME_UNITS) << numbered;
      ASSERT_EQ(numbered.find_first_of("/\\:"), std::string::npos);
      ASSERT_TRUE(pelora::is_valid_utf8(numbered));
      if (n) {
        ASSERT_NE(numbered.find(" (" + std::to_string(*n) + ")"), std::string::npos) << numbered;
      }
    }
  }
}

}  // namespace
