// Wildcard patterns of grants and scopes, matched against whole labels and URLs.
#include <gtest/gtest.h>

#include "host/wildcard.hpp"

namespace {

TEST(Wildcard, MatchesTheWholeTextCaseSensitively) {
  struct Case {
    std::string pattern, text;
    bool matches;
  } cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "xmain", false},
      {"main", "", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything/at/all", true},
      {"screen-share-*", "screen-share-6f1c7a52-9d0e-4c1b-8a55-2b1e4d5f9a10", true},
      {"screen-share-*", "screen-share", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"a**c", "abc", true},
      {"*a", "bbbbba", true},
      {"*a*a*a*a*b", std::string(200, 'a'), false},  // stays fast
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"?", "я", true},  // one character, two bytes
      {"??", "я", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "Bx", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "b", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[*]", "*", true},
      {"[*]", "x", false},
      {"[?]", "?", true},
      {"[а-я]", "ж", true},
      {"[", "[", false},  // malformed
      {"[abc", "a", false},
      {"main[", "main[", false},
      {"https://*", "https://example.com/path?q#f", true},
      {"https://*", "HTTPS://example.com", false},
      {"mailto:*", "mailto:", true},
      {"\xff", "\xff", true},  // a stray byte matches only itself
      {"?", "\xff", true},
      {"\xc3\xa9", "\xc3", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host::wildcard_match(c.pattern, c.text), c.matches) << "'" << c.pattern << "' on '" << c.text << "'";
}

TEST(Wildcard, OnlyAnUnclosedClassIsMalformed) {
  for (const char* pattern : {"main", "", "*", "[a]", "[]]", "[!]]", "a]b", "\xff"})
    EXPECT_TRUE(host::valid_wildcard_pattern(pattern)) << pattern;
  for (const char* pattern : {"[", "[abc", "x[!", "[]", "[!]"}) EXPECT_FALSE(host::valid_wildcard_pattern(pattern)) << pattern;
}

}  // namespace
