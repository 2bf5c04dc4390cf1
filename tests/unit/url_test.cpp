// Origin decisions on parsed addresses: what counts as the application's own local origin.
#include <gtest/gtest.h>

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

}  // namespace
