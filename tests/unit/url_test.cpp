// Origin decisions on parsed addresses: what counts as the application's own local origin; and
// link texts written out as a browser's address parser writes them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/url.hpp"

namespace {

TEST(Url, SameOriginComparesSchemeHostAndPortExactly) {
  const host::Origin app{"pelora-app", "localhost", -1};
  const host::Origin web{"https", "app.example", 443};
  struct Case {
    const char* url;
    const host::Origin& origin;
    bool same;
  } cases[] = {
      {"pelora-app://localhost/auth", app, true},
      {"pelora-app://localhost", app, true},
      {"PELORA-APP://LocalHost/index.html?x#y", app, true},
      {"pelora-app://localhost:/auth", app, true},  // an empty port is no port
      {"pelora-app://localhost.evil.example/", app, false},
      {"pelora-app://localhost:8080/", app, false},
      {"pelora-app://evil.example/pelora-app://localhost/", app, false},
      {"pelora-app://localhost@evil.example/", app, false},
      {"pelora-app:localhost/auth", app, false},  // no authority
      {"https://localhost/", app, false},
      {"about:blank", app, false},
      {"", app, false},
      {"https://app.example/", web, true},
      {"https://app.example:443/", web, true},
      {"https://user:pw@app.example/", web, true},
      {"http://app.example/", web, false},
      {"https://app.example:8443/", web, false},
      // For the web's own schemes a backslash ends the host just as "/" does.
      {"https://evil.example\\@app.example/", web, false},
      {"https://app.example\\@evil.example/", web, true},
      {"https://app.example /", web, false},
      {"https://app.example:99999/", web, false},
      {"https://[::1/", web, false},
  };
  for (const auto& c : cases) {
    auto parsed = host::parse_url(c.url);
    bool same = parsed && host::same_origin(*parsed, c.origin);
    EXPECT_EQ(same, c.same) << c.url;
  }
}

TEST(Url, PartsOfAnAddress) {
  auto url = host::parse_url("HTTPS://Example.COM:8443/a/b?q=1#frag?x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "frag?x");

  auto blank = host::parse_url("about:blank#pelora-screen-share");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_authority);
  EXPECT_EQ(blank->path, "blank");
  EXPECT_EQ(blank->fragment, "pelora-screen-share");
  EXPECT_EQ(blank->effective_port(), -1);

  EXPECT_FALSE(host::parse_url("no scheme here"));
  EXPECT_FALSE(host::parse_url("1http://x/"));
  EXPECT_FALSE(host::parse_url("https:///path"));
}

// Each expected text is what a browser's URL parser (WHATWG) writes for the input; none where it
// finds no URL at all.
TEST(Url, LinksAreWrittenOutAsABrowserWritesThem) {
  struct Case {
    std::string text;
    std::optional<std::string> written;
  };
  const Case cases[] = {
      // What a browser forgives: blanks and controls around, tabs and line breaks within, a space.
      {"pelora://invite/a b", "pelora://invite/a%20b"},
      {" \t pelora://invite/x \n", "pelora://invite/x"},
      {std::string("\x01\x1fpelora://invite/x\0 ", 21), "pelora://invite/x"},
      {"pelora://inv\tite/a\nb\rc", "pelora://invite/abc"},
      {std::string("pelora://invite/A\0x", 19), "pelora://invite/A%00x"},
      {"pelora://invite/\xc3\xa9\x7f", "pelora://invite/%C3%A9%7F"},
      // Each part encodes its own set.
      {"pelora://invite/x?q=a b'#f g`", "pelora://invite/x?q=a%20b'#f%20g%60"},
      {"HTTPS://Host.Example:443/a b?q='x'#y z", "https://host.example/a%20b?q=%27x%27#y%20z"},
      {"pelora://invite/\"<>`{}|^'", "pelora://invite/%22%3C%3E%60%7B%7D|^'"},
      {"https://host.example/\"<>`{}|^'?\"<>`{}|^'#\"<>`{}|^'",
       "https://host.example/%22%3C%3E%60%7B%7D|^'?%22%3C%3E`{}|^%27#%22%3C%3E%60{}|^'"},
      {"pelora://us er:p w@h/x", "pelora://us%20er:p%20w@h/x"},
      {"pelora://a@b@h/", "pelora://a%40b@h/"},
      {"https://u@host.example/invite/x", "https://u@host.example/invite/x"},
      {"pelora://a\x01" "b/x", "pelora://a%01b/x"},
      {"pelora://h\x7f/", "pelora://h%7F/"},
      {"mailto:a b", "mailto:a b"},
      {"pelora:invite/a\x01" "b c", "pelora:invite/a%01b c"},
      {"about:blank#x y", "about:blank#x%20y"},
      // Ports, hosts, empty parts.
      {"https://host.example", "https://host.example/"},
      {"PELORA://INVITE/X", "pelora://INVITE/X"},
      {"pelora://h:080/x", "pelora://h:80/x"},
      {"pelora://h:/x", "pelora://h/x"},
      {"ftp://h.example:21/x", "ftp://h.example/x"},
      {"http://[::1]:1420/", "http://[::1]:1420/"},
      {"pelora://", "pelora://"},
      {"pelora:///invite/x", "pelora:///invite/x"},
      {"pelora:////host/x", "pelora:////host/x"},
      {"pelora://invite/x?", "pelora://invite/x?"},
      {"pelora://invite/x#", "pelora://invite/x#"},
      // Dot segments, plain, encoded or made by a dropped tab, and backslashes of the web's schemes.
      {"pelora://invite/a/../b", "pelora://invite/b"},
      {"pelora://invite/.\t./admin", "pelora://invite/admin"},
      {"pelora://invite/%2E%2e/x", "pelora://invite/x"},
      {"pelora://invite/x/.", "pelora://invite/x/"},
      {"pelora://invite/x/..", "pelora://invite/"},
      {"pelora://app/../../x", "pelora://app/x"},
      {"pelora:/a/..//x", "pelora:/.//x"},
      {"https://host.example/a\\b\\..\\c", "https://host.example/a/c"},
      {"pelora://invite/a\\b", "pelora://invite/a\\b"},
      {"https://evil.example\\@app.example/", "https://evil.example/@app.example/"},
      // No URL.
      {"pelora://inv ite/x", std::nullopt},
      {"https://a b.example/", std::nullopt},
      {"pelora://a<b/", std::nullopt},
      {"https://h\x7f/", std::nullopt},
      {"pelora://h:99999/", std::nullopt},
      {"https://a:b:80/", std::nullopt},
      {"pelora://[::1/", std::nullopt},
      {"pelora://user@/x", std::nullopt},
      {"pelora://:80/", std::nullopt},
      {"not a url", std::nullopt},
      {"1http://x/", std::nullopt},
      {" \t\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto written = host::normalize_url(c.text);
    EXPECT_EQ(written, c.written) << c.text;
    // A written link reads back as itself.
    if (written) {
      EXPECT_EQ(host::normalize_url(*written), written) << c.text;
    }
  }
  // Stricter than a browser, which skips extra slashes: the web's schemes need their "//" and
  // the host right after it.
  EXPECT_EQ(host::normalize_url("https:///path"), std::nullopt);
}

}  // namespace
