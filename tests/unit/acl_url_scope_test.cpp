// The opener's URL scope: the program's four allow entries, and how deny entries and a named
// application change the answer.
#include <gtest/gtest.h>

#include "host/url_scope.hpp"
#include "pelora/config/permissions.hpp"

namespace {

TEST(UrlScope, TheProgramScopeOpensWebMailAndTelephoneLinksOnly) {
  auto scope = pelora::config::build_resolved_permissions().global_scopes.at("opener");
  struct Case {
    std::string url;
    bool opens;
  } cases[] = {
      {"https://pelora.app/invite/abc", true},
      {"http://example.com", true},
      {"http://", true},
      {"https://a/b/c?d#e", true},
      {"mailto:someone@example.com", true},
      {"tel:+123456789", true},
      {"file:///etc/passwd", false},
      {"ftp://example.com/file", false},
      {"HTTPS://example.com", false},
      {"Mailto:someone@example.com", false},
      {"TEL:123", false},
      {"javascript:alert(1)", false},
      {"pelora://app", false},
      {" https://example.com", false},
      {"https:example.com", false},
      {"", false},
      {"https://пример.рф/путь", true},
  };
  for (const auto& c : cases) {
    auto result = host::check_url_scope(scope.allow, scope.deny, c.url);
    EXPECT_EQ(result.ok(), c.opens) << c.url;
    if (!result.ok()) {
      EXPECT_EQ(result.message(), "Not allowed to open url " + c.url);
    }
  }
}

TEST(UrlScope, DenyEntriesWinAndANamedApplicationIsNeverCovered) {
  std::vector<host::Json> allow = {{{"url", "https://*"}}, host::Json("not an entry"), {{"href", "file:*"}}};
  std::vector<host::Json> deny = {{{"url", "https://blocked.example/*"}}};
  EXPECT_TRUE(host::check_url_scope(allow, deny, "https://fine.example/").ok());
  EXPECT_EQ(host::check_url_scope(allow, deny, "https://blocked.example/x").message(),
            "Not allowed to open url https://blocked.example/x");
  EXPECT_FALSE(host::check_url_scope(allow, deny, "file:///x").ok());
  EXPECT_EQ(host::check_url_scope(allow, {}, "https://fine.example/", std::string("firefox")).message(),
            "Not allowed to open url https://fine.example/");
  EXPECT_FALSE(host::check_url_scope({}, {}, "https://fine.example/").ok());
}

}  // namespace
