// Serving the embedded asset set: the candidate chain, the pages' policy and nonces, content types
// and request paths from outside.
#include <gtest/gtest.h>

#include <regex>

#include "host/asset_protocol.hpp"
#include "support/test_assets.hpp"

namespace {

using pelora::testing::as_text;
using pelora::testing::TestAssetSet;

// Has an external script, which needs no hash of its own, and an inline data block, which gets
// one. It holds no nonce placeholder.
constexpr std::string_view index_page =
    "<!DOCTYPE html><html lang=\"ru\"><head><script type=\"module\" src=\"/assets/index.js\"></script>"
    "<script type=\"application/ld+json\">{\"name\":\"Pelora\"}</script></head><body><div id=\"root\"></div></body></html>";
// Has a style placeholder and an inline script without one, so the two ways of admitting content
// can be told apart.
constexpr std::string_view styled_page =
    "<!DOCTYPE html><html lang=\"ru\"><head><style nonce=\"__PELORA_STYLE_NONCE__\">p{}</style></head>"
    "<body><script>window.state = 1;</script></body></html>";
constexpr std::string_view png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";

// Records every key the serving code asks for.
class RecordingProvider final : public host::AssetProvider {
 public:
  // Keeps a reference, not a copy: the inner provider must outlive this object.
  explicit RecordingProvider(const host::AssetProvider& inner) : inner_(inner) {}
  std::optional<host::Bytes> find_asset(std::string_view key) const override {
    // The key is noted before the inner provider answers, so misses are recorded as well as hits.
    lookups.emplace_back(key);
    return inner_.find_asset(key);
  }
  std::vector<host::AssetEntry> list_assets() const override { return inner_.list_assets(); }
  std::vector<std::string> script_hashes() const override { return inner_.script_hashes(); }
  std::vector<std::string> page_script_hashes(std::string_view key) const override {
    return inner_.page_script_hashes(key);
  }
  // Mutable because find_asset is const in the interface but has to add to this list.
  mutable std::vector<std::string> lookups;

 private:
  const host::AssetProvider& inner_;
};

// Three script sources are configured, so anything the serving code appends to script-src starts
// at index 3; the nonce test counts on this.
std::vector<host::CspDirective> configured_policy() {
  return {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'", "'unsafe-inline'", "'wasm-unsafe-eval'"}},
      {"style-src", {"'self'", "'unsafe-inline'", "https://fonts.example"}},
      {"img-src", {"'self'", "http:", "https:", "data:", "blob:"}},
      {"connect-src", {"'self'", "http:", "https:", "ws:", "wss:"}},
      {"frame-ancestors", {"'none'"}},
  };
}

// The table is built from the set, the recorder refers to the table, and the context holds the
// recorder, so serving passes through all of them and every key asked for can be checked.
struct Serving : ::testing::Test {
  TestAssetSet set;
  std::optional<pelora::config::EmbeddedAssetTable> table;
  std::shared_ptr<RecordingProvider> recorder;
  host::AppContext context;

  void SetUp() override {
    // Some entries are chosen for one case each: a script with CR LF, PNG bytes under a .txt name,
    // a page without an extension, and a raw stream that cannot be decoded.
    set.add("/index.html", index_page)
        .add("/styled.html", styled_page)
        .add("/assets/index.js", "import './app.js';\n")
        .add("/offline.js", "location.reload();\r\n")
        .add("/style.css", "p { color: red }")
        .add("/data.json", "{\"version\":\"0.16.1\"}")
        .add("/brand/logo.png", png)
        .add("/brand/logo-as.txt", png)
        .add("/app/index.html", "<!DOCTYPE html><p>nested</p>")
        .add("/app/settings", "<!DOCTYPE html><p>settings</p>")
        .add("/a/b.txt", "b")
        .add_raw("/broken.js", {0x1b, 0x03, 0x00, 0xff, 0xee});
    rebuild();
  }
  // Must be called after a test adds to the set, or the served table lacks the new file. The table
  // comes first because the recorder refers to it. The policy is reset too, so changes to it
  // belong after this call.
  void rebuild() {
    table.emplace(set.table());
    recorder = std::make_shared<RecordingProvider>(*table);
    context.assets = recorder;
    context.config.csp = configured_policy();
  }
  // Clears the earlier keys, so lookups holds those of the latest request alone.
  host::AssetResponse serve(std::string_view path) {
    recorder->lookups.clear();
    return host::serve_asset(context, path);
  }
  static std::string header(const host::AssetResponse& response, std::string_view name) {
    // The marker tells a header that is absent from one that is present but empty.
    return host::find_header(response.headers, name).value_or("<none>");
  }
};

// Splits the policy at "; " and the matching part at spaces: for img-src, "img-src 'self' data:"
// gives 'self' and data:. The space after the name keeps script-src from matching a longer name
// that starts with it. A directive that is absent gives an empty list.
std::vector<std::string> directive(const std::string& policy, const std::string& name) {
  std::vector<std::string> sources;
  std::size_t start = 0;
  while (start < policy.size()) {
    auto end = policy.find("; ", start);
    auto part = policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.starts_with(name + " ")) {
      std::size_t at = name.size() + 1;
      while (at <= part.size()) {
        auto space = part.find(' ', at);
        sources.push_back(part.substr(at, space == std::string::npos ? std::string::npos : space - at));
        if (space == std::string::npos) break;
        at = space + 1;
      }
    }
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return sources;
}

TEST_F(Serving, AuthRouteGetsTheApplicationPageWithItsPolicy) {
  auto response = serve("/auth");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(as_text(response.body), index_page);
  EXPECT_EQ(response.content_type, "text/html");
  EXPECT_EQ(header(response, "Content-Type"), "text/html");

  auto expected_scripts = std::vector<std::string>{"'self'", "'unsafe-inline'", "'wasm-unsafe-eval'"};
  // The order is fixed: configured sources, then the hashes of the whole table's scripts, then
  // those of the page's own inline scripts.
  for (const auto& hash : set.script_hashes()) expected_scripts.push_back(hash);
  expected_scripts.push_back(pelora::assets::sha256_source("{\"name\":\"Pelora\"}"));  // the page's own
  auto policy = header(response, "Content-Security-Policy");
  EXPECT_EQ(directive(policy, "script-src"), expected_scripts);
  // No style nonce in this page: the other directives are exactly as configured, in their order.
  EXPECT_EQ(policy,
            "default-src 'self'; script-src " + [&] {
              std::string joined;
              for (const auto& s : expected_scripts) joined += (joined.empty() ? "" : " ") + s;
              return joined;
            }() + "; style-src 'self' 'unsafe-inline' https://fonts.example; img-src 'self' http: https: data: blob:; "
                  "connect-src 'self' http: https: ws: wss:; frame-ancestors 'none'");
  // The path as it stands, with .html, as a folder with index.html, and last the application page.
  // The first three miss here.
  EXPECT_EQ(recorder->lookups, (std::vector<std::string>{"/auth", "/auth.html", "/auth/index.html", "/index.html"}));
}

TEST_F(Serving, CandidatesAreTriedInOrder) {
  struct Case {
    std::string_view request;
    std::vector<std::string> lookups;
  };
  // Lookups end at the first file that can be served. Before that, query and fragment are dropped,
  // escapes decoded, backslashes turned into slashes, doubled slashes joined and a final slash
  // removed. Case counts, so /Index.html misses and ends at the fallback. For /broken.js the first
  // key exists, but its stream cannot be decoded and the chain goes on.
  const Case cases[] = {
      {"/", {"/index.html"}},
      {"", {"/index.html"}},
      {"/index.html", {"/index.html"}},
      {"/styled", {"/styled", "/styled.html"}},
      {"/app/", {"/app", "/app.html", "/app/index.html"}},
      {"/app/settings/", {"/app/settings"}},
      {"/app/settings?tab=voice#top", {"/app/settings"}},
      {"/%61pp/settings", {"/app/settings"}},
      {"/a\\b.txt", {"/a/b.txt"}},
      {"/a//b.txt", {"/a/b.txt"}},
      {"/Index.html", {"/Index.html", "/Index.html.html", "/Index.html/index.html", "/index.html"}},
      {"/assets/missing.js", {"/assets/missing.js", "/assets/missing.js.html", "/assets/missing.js/index.html", "/index.html"}},
      {"/broken.js", {"/broken.js", "/broken.js.html", "/broken.js/index.html", "/index.html"}},
      {"/manifest.webmanifest",
       {"/manifest.webmanifest", "/manifest.webmanifest.html", "/manifest.webmanifest/index.html", "/index.html"}},
  };
  for (const auto& c : cases) {
    auto response = serve(c.request);
    EXPECT_EQ(response.status, 200) << c.request;
    EXPECT_EQ(recorder->lookups, c.lookups) << c.request;
  }
  // The full list includes the fallback; the recorded lookups for the same path stop at
  // /app/index.html because that file exists.
  EXPECT_EQ(host::asset_candidates("/app/"),
            (std::vector<std::string>{"/app", "/app.html", "/app/index.html", "/index.html"}));
}

TEST_F(Serving, ACorruptStreamFallsBackToTheApplicationPage) {
  auto response = serve("/broken.js");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(as_text(response.body), index_page);
  EXPECT_EQ(response.content_type, "text/html");  // by its content, though a script was asked for
  EXPECT_NE(header(response, "Content-Security-Policy"), "<none>");
}

TEST_F(Serving, NoncesReplaceThePlaceholdersAndJoinTheirDirective) {
  auto first = serve("/styled.html");
  auto html = as_text(first.body);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(html, match, std::regex("<style nonce=\"([0-9]+)\">")));
  // Copied out of the match, which points into html; html is overwritten for the second response
  // below.
  std::string nonce = match[1];
  EXPECT_EQ(html.find("__PELORA_STYLE_NONCE__"), std::string::npos);
  auto policy = header(first, "Content-Security-Policy");
  EXPECT_EQ(directive(policy, "style-src"),
            (std::vector<std::string>{"'self'", "'unsafe-inline'", "https://fonts.example", "'nonce-" + nonce + "'"}));
  // Its inline script is admitted by hash, not by a nonce.
  auto scripts = directive(policy, "script-src");
  // The page's own hash comes last, after those of the table's scripts.
  EXPECT_EQ(scripts.back(), pelora::assets::sha256_source("window.state = 1;"));
  EXPECT_TRUE(std::none_of(scripts.begin(), scripts.end(), [](const std::string& s) { return s.starts_with("'nonce-"); }));

  auto second = serve("/styled.html");
  // The new text is stored in html rather than passed as a temporary, because match keeps pointing
  // into it.
  ASSERT_TRUE(std::regex_search(html = as_text(second.body), match, std::regex("<style nonce=\"([0-9]+)\">")));
  // Nonces are made per response, so the same page served twice carries different ones.
  EXPECT_NE(match[1], nonce);
}

TEST_F(Serving, EveryPlaceholderGetsItsOwnNonceInOrder) {
  // A script placeholder stands between two style ones, so a mix-up of kinds or of order would
  // show in the policy.
  set.add("/two.html",
          "<!DOCTYPE html><style nonce=\"__PELORA_STYLE_NONCE__\"></style><script nonce=\"__PELORA_SCRIPT_NONCE__\">"
          "</script><style nonce=\"__PELORA_STYLE_NONCE__\"></style>");
  rebuild();
  auto response = serve("/two");
  auto html = as_text(response.body);
  std::vector<std::string> nonces;
  std::regex nonce_attribute("nonce=\"([0-9]+)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), nonce_attribute); it != std::sregex_iterator(); ++it)
    nonces.push_back((*it)[1]);
  // In page order these are style, script, style: indexes 0 and 2 belong to style-src and 1 to
  // script-src.
  ASSERT_EQ(nonces.size(), 3u);
  EXPECT_NE(nonces[0], nonces[2]);
  auto policy = header(response, "Content-Security-Policy");
  auto styles = directive(policy, "style-src");
  // Both style nonces are appended after the configured sources, in the order of the page.
  EXPECT_EQ(std::vector(styles.end() - 2, styles.end()),
            (std::vector<std::string>{"'nonce-" + nonces[0] + "'", "'nonce-" + nonces[2] + "'"}));
  auto scripts = directive(policy, "script-src");
  EXPECT_EQ(scripts[3], "'nonce-" + nonces[1] + "'");  // after the configured sources, before the hashes
  EXPECT_EQ(scripts[4], set.script_hashes().front());
}

TEST_F(Serving, MissingDirectivesAndSelfAreAdded) {
  // There is no style-src here, and script-src lacks 'self'. The page has a style placeholder, so
  // style-src has to be created for its nonce.
  context.config.csp = {{"default-src", {"'self'"}}, {"script-src", {"'unsafe-inline'"}}};
  auto response = serve("/styled.html");
  auto policy = header(response, "Content-Security-Policy");
  // 'self' is added behind the configured source, not in front, and the hashes follow it. No nonce
  // appears, since the page has no script placeholder.
  EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'unsafe-inline' 'self' 'sha256-")) << policy;
  auto styles = directive(policy, "style-src");
  ASSERT_EQ(styles.size(), 2u);
  EXPECT_EQ(styles[0], "'self'");
  EXPECT_TRUE(styles[1].starts_with("'nonce-"));

  // A page without placeholders still gets 'self' and the hashes, but no nonce and no style-src.
  policy = header(serve("/index.html"), "Content-Security-Policy");
  EXPECT_EQ(directive(policy, "style-src"), std::vector<std::string>{});
  EXPECT_EQ(directive(policy, "script-src")[1], "'self'");
}

TEST_F(Serving, WithoutModificationOrPolicyPagesAreSentAsStored) {
  // With modification off, the placeholder text stays in the page and the header is the configured
  // policy, without hashes or nonces.
  context.config.csp_modification = false;
  auto response = serve("/styled.html");
  EXPECT_EQ(as_text(response.body), styled_page);
  EXPECT_EQ(header(response, "Content-Security-Policy"), host::AppConfig{.csp = configured_policy()}.csp_text());

  context.config.csp_modification = true;
  // With modification on but no policy to extend, the page is again left untouched and no header
  // is sent.
  context.config.csp.clear();
  response = serve("/styled.html");
  EXPECT_EQ(as_text(response.body), styled_page);
  EXPECT_EQ(header(response, "Content-Security-Policy"), "<none>");
}

TEST_F(Serving, ContentTypesComeFromTheSignatureThenTheRequestedExtension) {
  struct Case {
    std::string_view request;
    std::string_view type;
  };
  // For /app/settings there is no extension to go by, so the type comes from its content. A
  // request for a missing script gets the type of the page that answered, not the type of the name
  // asked for.
  const Case cases[] = {
      {"/assets/index.js", "text/javascript"},
      {"/offline.js", "text/javascript"},
      {"/style.css", "text/css"},
      {"/data.json", "application/json"},
      {"/brand/logo.png", "image/png"},
      {"/brand/logo-as.txt", "image/png"},     // the signature wins
      {"/assets/missing.js", "text/html"},     // answered by the application page
      {"/app/settings", "text/html"},
      {"/a/b.txt", "text/plain"},
  };
  for (const auto& c : cases) {
    auto response = serve(c.request);
    EXPECT_EQ(response.content_type, c.type) << c.request;
    EXPECT_EQ(header(response, "Content-Type"), c.type) << c.request;
  }
  // Scripts are served byte for byte, CR LF included.
  EXPECT_EQ(as_text(serve("/offline.js").body), "location.reload();\r\n");
  // The policy header goes with pages; a script is sent without one.
  EXPECT_EQ(header(serve("/offline.js"), "Content-Security-Policy"), "<none>");
}

TEST_F(Serving, HostilePathsAreAnsweredByTheChainAlone) {
  struct Case {
    std::string request;
    std::string first_lookup;
  };
  // Dot segments are kept as they are: they form a key that the table does not hold, and no file
  // path is built from them. Broken escapes such as "%zz%4" stay literal. In C3 28 the lone C3
  // becomes one U+FFFD and the "(" survives. The explicit length 4 keeps the zero byte in the
  // string.
  const Case cases[] = {
      {"/%2e%2e/%2e%2e/etc/passwd", "/../../etc/passwd"},
      {"/..\\..\\Windows\\win.ini", "/../../Windows/win.ini"},
      {"/%5c%5cserver%5cshare", "/server/share"},
      {"/%ff%fe.js", "/\xEF\xBF\xBD\xEF\xBF\xBD.js"},
      {"/\xC3\x28", "/\xEF\xBF\xBD("},
      {"/\xF0\x9F\x98", "/\xEF\xBF\xBD"},  // a truncated four-byte sequence is one replacement
      {"/caf%C3%A9", "/caf\xC3\xA9"},
      {std::string("/a\0b", 4), std::string("/a\0b", 4)},
      {"/a%00b", std::string("/a\0b", 4)},
      {"/%", "/%"},
      {"/%zz%4", "/%zz%4"},
      {"//", "/index.html"},
      {"/\\", "/"},
      {"?x=/../../etc/passwd", "/index.html"},
      {"/" + std::string(100000, 'a'), "/" + std::string(100000, 'a')},
  };
  for (const auto& c : cases) {
    auto response = serve(c.request);
    // The name is cut to 40 characters because one request is 100001 bytes long and would flood a
    // failure message.
    EXPECT_EQ(response.status, 200) << c.request.substr(0, 40);
    EXPECT_EQ(as_text(response.body), index_page) << c.request.substr(0, 40);
    ASSERT_FALSE(recorder->lookups.empty());
    EXPECT_EQ(recorder->lookups.front(), c.first_lookup) << c.request.substr(0, 40);
    EXPECT_EQ(recorder->lookups.back(), "/index.html");
    // At most three candidates and the fallback are tried, however long or odd the request is.
    EXPECT_LE(recorder->lookups.size(), 4u);
  }
}

TEST_F(Serving, WithoutTheApplicationPageNothingAnswers) {
  TestAssetSet only_scripts;
  // The application page is listed but its stream cannot be used, so the last candidate fails as
  // well.
  only_scripts.add("/a.js", "a();").add_raw("/index.html", {0x00});
  auto scripts_table = only_scripts.table();
  context.assets = std::make_shared<pelora::config::EmbeddedAssetTable>(scripts_table);
  // Called directly because the context no longer uses the recorder that serve() clears.
  auto response = host::serve_asset(context, "/auth");
  EXPECT_EQ(response.status, 404);
  EXPECT_TRUE(response.body.empty());
  // A file that exists is still served; the missing page affects just the requests that fall
  // through to it.
  EXPECT_EQ(host::serve_asset(context, "/a.js").status, 200);

  context.assets = nullptr;
  // Having no provider at all gives a plain 404 too.
  EXPECT_EQ(host::serve_asset(context, "/index.html").status, 404);
}

TEST_F(Serving, PagesAreReadAsValidUtf8) {
  set.add("/bad.html", "<!DOCTYPE html><p>\xff\xfe</p>");
  rebuild();
  // FF and FE can each begin no sequence, so every one of the two bytes gets its own U+FFFD,
  // unlike the truncated four-byte sequence in a request path, which gets one.
  EXPECT_EQ(as_text(serve("/bad.html").body), "<!DOCTYPE html><p>\xEF\xBF\xBD\xEF\xBF\xBD</p>");
}

}  // namespace
