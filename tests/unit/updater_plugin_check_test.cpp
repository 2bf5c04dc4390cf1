// The updater's configuration and its check against a real HTTP server on the loopback
// interface: the release document, the version comparison, the endpoint's placeholders and the
// failures a user may meet (bad answers, unreachable or silent servers).
#include <gtest/gtest.h>

#include <future>

#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/updater_test_app.hpp"

namespace {

using pelora::testing::HttpTestAnswer;
using pelora::testing::HttpTestServer;
using pelora::testing::LogCapture;
using pelora::testing::UpdaterTestApp;
namespace failure = host::updater::failure;
using pelora::testing::updater_config;

// Any readable text will do for a check; keys matter only for downloads.
constexpr const char* some_key = "c29tZSBrZXk=";

// Builds a complete release document, so a test that varies the version or the address knows that
// nothing else in it can be the cause of a failure.
std::string document(const std::string& version, const std::string& url = "https://cdn.example/Pelora-setup.exe") {
  return host::Json{{"version", version},
                    {"notes", "Bug fixes"},
                    {"pub_date", "2025-01-31T12:00:00Z"},
                    {"url", url},
                    {"signature", "c2lnbmF0dXJl"}}
      .dump();
}

// A port on which nothing listens.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind() lets the system pick a free one. getsockname()
  // then reports which port that was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The socket was bound but never listened, and it is closed by now, so a connection to this port
  // is refused. The address holds the port in network byte order, hence the conversion.
  return ntohs(address.sin_port);
}

// Each case serves one answer and runs one check as the given installed version. A failed check
// must give the user a short general message and leave the exact cause, with the address, in the
// log.
TEST(UpdaterCheck, ReleaseDocumentsAndVersionComparison) {
  struct Case {
    std::string name;
    std::string current;
    HttpTestAnswer answer;
    std::optional<std::string> update_version;  // none: no update
    std::string error;                          // non-empty: the check fails, and the log says this
    // Only a view, so the text behind it must outlive the table of cases.
    std::string_view shown = failure::unusable_answer;  // what the failure says
  };
  using Kind = HttpTestAnswer::Kind;
  // 1100 * 1024 = 1126400 bytes of notes exceed the limit of 1048576. The JSON itself is valid and
  // its version newer, so only the size can make the check fail.
  const std::string huge = "{\"version\":\"9.0.0\",\"notes\":\"" + std::string(1100 * 1024, 'x') + "\"}";
  // Named strings rather than calls inside the table: the cases keep only views of them, and a
  // view of a temporary would dangle once the table is built.
  const std::string status_404 = failure::server_status(404);
  const std::string status_500 = failure::server_status(500);
  // Versions follow semantic versioning: numbers compare as numbers (0.16.10 is above 0.16.9), a
  // pre-release sorts below its release, and build metadata doesn't count. The version is compared
  // before the other fields are required, so an older document without "url" or "signature" means
  // "no update", while a newer one without them is an error.
  const Case cases[] = {
      {"no content", "0.16.1", {204, "", {}}, std::nullopt, ""},
      {"equal version", "0.16.1", {200, document("0.16.1"), {}}, std::nullopt, ""},
      {"older version", "0.16.1", {200, document("0.15.9"), {}}, std::nullopt, ""},
      {"newer version", "0.16.1", {200, document("0.17.0"), {}}, "0.17.0", ""},
      {"newer patch, compared as numbers", "0.16.9", {200, document("0.16.10"), {}}, "0.16.10", ""},
      {"v prefix", "0.16.1", {200, document("v0.16.2"), {}}, "0.16.2", ""},
      {"pre-release comes before its release", "0.16.1", {200, document("0.16.1-beta.2"), {}}, std::nullopt, ""},
      {"pre-release of the next version", "0.16.1", {200, document("0.16.2-alpha"), {}}, "0.16.2-alpha", ""},
      {"numeric pre-release identifiers", "1.0.0-beta.2", {200, document("1.0.0-beta.11"), {}}, "1.0.0-beta.11", ""},
      {"more pre-release identifiers", "1.0.0-alpha", {200, document("1.0.0-alpha.1"), {}}, "1.0.0-alpha.1", ""},
      {"older pre-release", "1.0.0-beta.11", {200, document("1.0.0-beta.2"), {}}, std::nullopt, ""},
      {"release after its pre-release", "1.0.0-rc.1", {200, document("1.0.0"), {}}, "1.0.0", ""},
      {"build metadata is ignored", "1.0.0", {200, document("1.0.0+build.7"), {}}, std::nullopt, ""},
      {"older document may omit the rest", "0.16.1", {200, R"({"version":"0.16.0"})", {}}, std::nullopt, ""},
      {"null notes and date", "0.16.1",
       {200, R"({"version":"0.17.0","notes":null,"pub_date":null,"url":"https://x.example/a","signature":"cw=="})", {}},
       "0.17.0", ""},
      {"malformed JSON", "0.16.1", {200, R"({"version": "0.17.0",)", {}}, std::nullopt, "the release document is not valid JSON"},
      {"not an object", "0.16.1", {200, R"(["0.17.0"])", {}}, std::nullopt, "the release document is not a JSON object"},
      {"empty body", "0.16.1", {200, "", {}}, std::nullopt, "the release document is not valid JSON"},
      {"document then a NUL byte", "0.16.1", {200, document("0.17.0") + std::string(1, '\0') + "junk", {}}, std::nullopt,
       "the release document is not valid JSON"},
      {"no version", "0.16.1", {200, R"({"url":"https://x.example/a"})", {}}, std::nullopt, "the release document has no \"version\""},
      {"version not a text", "0.16.1", {200, R"({"version":17})", {}}, std::nullopt,
       "the release document has a \"version\" that is not a text"},
      {"version not semantic", "0.16.1", {200, R"({"version":"latest"})", {}}, std::nullopt,
       "the release document has a version that is not a semantic version: latest"},
      {"no url", "0.16.1", {200, R"({"version":"0.17.0","signature":"cw=="})", {}}, std::nullopt,
       "the release document has no \"url\""},
      {"url not a text", "0.16.1", {200, R"({"version":"0.17.0","url":5,"signature":"cw=="})", {}}, std::nullopt,
       "the release document has a \"url\" that is not a text"},
      {"plain http url", "0.16.1", {200, document("0.17.0", "http://cdn.example/setup.exe"), {}}, std::nullopt,
       "has a download location that cannot be used: plain http is allowed only to the loopback interface"},
      {"other scheme", "0.16.1", {200, document("0.17.0", "ftp://cdn.example/setup.exe"), {}}, std::nullopt,
       "the updater fetches only https addresses: ftp://cdn.example/setup.exe"},
      {"no signature", "0.16.1", {200, R"({"version":"0.17.0","url":"https://x.example/a"})", {}}, std::nullopt,
       "the release document has no \"signature\""},
      {"notes not a text", "0.16.1",
       {200, R"({"version":"0.17.0","notes":["a"],"url":"https://x.example/a","signature":"cw=="})", {}}, std::nullopt,
       "the release document has a \"notes\" that is not a text"},
      {"date not a text", "0.16.1",
       {200, R"({"version":"0.17.0","pub_date":{},"url":"https://x.example/a","signature":"cw=="})", {}}, std::nullopt,
       "the release document has a \"pub_date\" that is not a text"},
      {"huge document", "0.16.1", {200, huge, {}}, std::nullopt, "the answer is larger than 1048576 bytes"},
      {"huge document without a length", "0.16.1", {200, huge, {}, Kind::NoLength}, std::nullopt,
       "the answer is larger than 1048576 bytes"},
      {"not found", "0.16.1", {404, "missing", {}}, std::nullopt, "answered with status 404", status_404},
      {"server error", "0.16.1", {500, "", {}}, std::nullopt, "answered with status 500", status_500},
      {"truncated document", "0.16.1", {200, document("0.17.0"), {}, Kind::Truncated}, std::nullopt,
       "the connection closed before the whole answer arrived", failure::server_broke_off},
  };
  HttpTestServer server;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path of its own for each case, because the server is shared by all of them and the log is
    // searched for the address.
    auto path = "/case-" + std::to_string(index++);
    server.answer(path, c.answer);
    UpdaterTestApp app(updater_config(server.url(path), some_key), pelora::testing::test_updater_settings(), c.current);
    // Ends the whole test, not just this case; the trace above tells which case was running.
    ASSERT_EQ(app.failure, "");
    auto updater = app.updater();
    ASSERT_TRUE(updater.ok()) << updater.message();
    // Created after the setup and anew for each case, so a message from an earlier case can't
    // satisfy the searches below.
    LogCapture log;
    auto checked = (*updater)->check();
    if (!c.error.empty()) {
      ASSERT_FALSE(checked.ok());
      // The message is compared in full, the log only searched for the cause. Address and
      // technical detail belong in the log.
      EXPECT_EQ(checked.message(), c.shown);
      EXPECT_TRUE(log.contains(server.url(path))) << "the log names the address: " << log.text();
      EXPECT_TRUE(log.contains(c.error)) << log.text();
      continue;
    }
    ASSERT_TRUE(checked.ok()) << checked.message();
    // A successful check holds an optional, and an empty one means that there is nothing newer. It
    // isn't an error.
    ASSERT_EQ(checked->has_value(), c.update_version.has_value());
    if (c.update_version) {
      // The version is reported in its plain form: "v0.16.2" in the document becomes "0.16.2".
      EXPECT_EQ((*checked)->version, *c.update_version);
      EXPECT_EQ((*checked)->current_version, c.current);
    }
  }
}

TEST(UpdaterCheck, UpdateCarriesTheDocumentsFields) {
  HttpTestServer server;
  server.answer("/r", {200, document("0.17.0"), {}});
  UpdaterTestApp app(updater_config(server.url("/r"), some_key));
  auto checked = (*app.updater())->check();
  ASSERT_TRUE(checked.ok()) << checked.message();
  ASSERT_TRUE(checked->has_value());
  // The first star unwraps the result, the second the optional. Both were asserted just before.
  const auto& update = **checked;
  EXPECT_EQ(update.version, "0.17.0");
  // The document doesn't contain this value. It is the installed version, which the test app sets
  // to 0.16.1 when none is given.
  EXPECT_EQ(update.current_version, "0.16.1");
  EXPECT_EQ(update.notes, "Bug fixes");
  EXPECT_EQ(update.pub_date, "2025-01-31T12:00:00Z");
  EXPECT_EQ(update.download_url, "https://cdn.example/Pelora-setup.exe");
  EXPECT_EQ(update.signature, "c2lnbmF0dXJl");
}

TEST(UpdaterCheck, EndpointPlaceholdersInBothFormsAndRequestHeaders) {
  HttpTestServer server;
  // What both templates must turn into for a 0.16.1 install. Only this target has an answer, and
  // the recorded requests are compared with it too.
  const std::string expected = "/releases/windows/x86_64/0.16.1?kind=nsis";
  server.answer(expected, {204, "", {}});
  // The second form has its braces percent-encoded, %7B for { and %7D for }, as happens when an
  // address has been through a URL encoder. Upper and lower case hex digits are mixed on purpose,
  // since both are valid.
  const std::string templates[] = {
      "/releases/{{target}}/{{arch}}/{{current_version}}?kind={{bundle_type}}",
      "/releases/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/%7B%7bcurrent_version%7d%7D?kind=%7B%7Bbundle_type%7D%7D",
  };
  for (const auto& endpoint : templates) {
    SCOPED_TRACE(endpoint);
    UpdaterTestApp app(updater_config(server.url(endpoint), some_key));
    auto checked = (*app.updater())->check();
    ASSERT_TRUE(checked.ok()) << checked.message();
    EXPECT_FALSE(checked->has_value());
  }
  auto settings = pelora::testing::test_updater_settings();
  // Header names are case-insensitive, so the lower-case "accept" must replace the updater's own
  // Accept header.
  settings.headers = {{"accept", "application/vnd.pelora+json"}, {"X-Channel", "beta"}};
  UpdaterTestApp with_headers(updater_config(server.url(templates[0]), some_key), settings);
  ASSERT_TRUE((*with_headers.updater())->check().ok());

  // In the order they were made: 0 and 1 from the two templates, 2 from the app with its own
  // headers. The count is asserted because the checks below index into the list.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, expected);
  }
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[2].header("Accept"), "application/vnd.pelora+json");
  EXPECT_EQ(requests[2].header("X-Channel"), "beta");
}

TEST(UpdaterCheck, ConfigurationErrorsAreClearTexts) {
  struct Case {
    std::string name;
    host::Json config;
    bool allow_loopback_http;
    std::optional<std::string> settings_pubkey;
    std::string error;  // empty: an updater is made
  };
  // Takes the configuration by value and returns the changed copy, so the shared valid one stays
  // as it is for the next case.
  auto with = [](host::Json config, const std::string& key, host::Json value) {
    config[key] = std::move(value);
    return config;
  };
  // Valid in every respect. The failing cases built from it differ in one setting, so the expected
  // error can only come from that.
  const host::Json good = updater_config("https://updates.example/{{target}}", some_key);
  host::Json no_key = good;
  no_key.erase("pubkey");
  const Case cases[] = {
      {"https endpoint", good, false, std::nullopt, ""},
      {"no configuration", nullptr, true, std::nullopt, "the updater has no configuration"},
      {"configuration not an object", host::Json("x"), true, std::nullopt, "the updater has no configuration"},
      {"no endpoints", with(good, "endpoints", host::Json::array()), true, std::nullopt,
       "the updater configuration has no endpoints"},
      {"endpoints not a list", with(good, "endpoints", "https://a.example/"), true, std::nullopt,
       "the updater configuration's \"endpoints\" is not a list"},
      {"endpoint not a text", with(good, "endpoints", host::Json::array({5})), true, std::nullopt,
       "the updater configuration has an endpoint that is not a text"},
      {"http endpoint, plain http not allowed", with(good, "endpoints", host::Json::array({"http://127.0.0.1:9/r"})), false,
       std::nullopt, "the updater endpoint cannot be used: the updater fetches only https addresses: http://127.0.0.1:9/r"},
      {"http endpoint off the loopback interface",
       with(good, "endpoints", host::Json::array({"http://updates.example/r"})), true, std::nullopt,
       "the updater endpoint cannot be used: plain http is allowed only to the loopback interface"},
      {"loopback http when allowed", with(good, "endpoints", host::Json::array({"http://[::1]:9/r"})), true,
       std::nullopt, ""},
      {"localhost http when allowed", with(good, "endpoints", host::Json::array({"http://localhost:9/r"})), true,
       std::nullopt, ""},
      {"127 lookalike host", with(good, "endpoints", host::Json::array({"http://127.0.0.1.evil.example/r"})), true,
       std::nullopt, "plain http is allowed only to the loopback interface"},
      {"not an address", with(good, "endpoints", host::Json::array({"releases/latest"})), true, std::nullopt,
       "the updater endpoint cannot be used: not a valid address: releases/latest"},
      {"no key", no_key, true, std::nullopt, "the updater configuration has no pubkey"},
      {"no configured key, key from the program", no_key, true, "a2V5", ""},
      {"unknown install mode", with(good, "windows", {{"installMode", "loud"}}), true, std::nullopt,
       "the updater configuration has an unknown install mode: \"loud\""},
      {"install mode defaults to passive", with(good, "windows", host::Json::object()), true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = pelora::testing::test_updater_settings();
    settings.allow_loopback_http = c.allow_loopback_http;
    settings.pubkey = c.settings_pubkey;
    UpdaterTestApp app(c.config, settings);
    // A bad configuration doesn't stop the app from starting. The error appears only when an
    // updater is asked for.
    ASSERT_EQ(app.failure, "");
    auto updater = app.updater();
    if (c.error.empty()) {
      EXPECT_TRUE(updater.ok()) << updater.message();
    } else {
      ASSERT_FALSE(updater.ok());
      // Searched, not compared, because some cases give only the end of a longer message.
      EXPECT_NE(updater.message().find(c.error), std::string::npos) << updater.message();
    }
  }
}

// Endpoints are tried in the order listed until one gives a usable answer. A refused connection
// and an unreadable document both move the check on to the next.
TEST(UpdaterCheck, LaterEndpointsAreTriedWhenEarlierOnesFail) {
  HttpTestServer server;
  server.answer("/broken", {200, "{", {}});
  server.answer("/good", {200, document("0.17.0"), {}});
  // Refused at once, so this test needs neither a real outage nor a time-out.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port()) + "/r";
  host::Json config = updater_config(unreachable, some_key);
  config["endpoints"] = {unreachable, server.url("/broken"), server.url("/good")};
  UpdaterTestApp app(config);
  auto checked = (*app.updater())->check();
  ASSERT_TRUE(checked.ok()) << checked.message();
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ((*checked)->version, "0.17.0");

  // When every endpoint fails, the last failure is the one reported; the log has each of them.
  config["endpoints"] = {server.url("/broken"), unreachable};
  UpdaterTestApp failing(config);
  LogCapture log;
  auto failed = (*failing.updater())->check();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), failure::server_unreachable);
  EXPECT_TRUE(log.contains("warning", "update check: the answer of " + server.url("/broken") + " cannot be used: "))
      << log.text();
  EXPECT_TRUE(log.contains("warning", "update check: fetching " + unreachable + " failed: ")) << log.text();
}

TEST(UpdaterCheck, SilentServerEndsInAnErrorAfterTheStallTimeOut) {
  HttpTestServer server;
  server.answer("/silent", {200, "", {}, HttpTestAnswer::Kind::Stall});
  UpdaterTestApp app(updater_config(server.url("/silent"), some_key));
  auto updater = app.updater();
  ASSERT_TRUE(updater.ok());
  LogCapture log;
  // The check blocks its thread, and the test has to move the clock meanwhile. The future is
  // declared after the app and the updater, so it is destroyed first; its destructor waits for the
  // check, which uses both by reference.
  auto checked = std::async(std::launch::async, [&] { return (*updater)->check(); });
  // The request must have reached the server before the clock moves. Time advanced earlier would
  // not count towards the client's wait.
  ASSERT_TRUE(server.wait_for_requests(1));
  // Just short of the time-out the check is still waiting.
  app.clock->advance(std::chrono::seconds(9));
  // A short real wait, just to see that 9 s of fake silence haven't ended the check. The next
  // second completes the 10 s.
  EXPECT_EQ(checked.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  app.clock->advance(std::chrono::seconds(1));
  ASSERT_EQ(checked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto result = checked.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), failure::server_too_slow);
  // The user gets the same message for silence and for a missed deadline; only the log tells the
  // two apart.
  EXPECT_TRUE(log.contains("fetching " + server.url("/silent") + " failed: the server sent nothing for 10 s"))
      << log.text();
}

// A byte every 10 s never lets the stall time-out pass; the deadline on the whole request ends
// the check all the same. The settings are the framework's own defaults.
TEST(UpdaterCheck, TricklingServerEndsAtTheDeadline) {
  HttpTestServer server(std::chrono::seconds(30));
  server.answer("/trickle", {200, document("0.17.0"), {}, HttpTestAnswer::Kind::Trickle});
  host::updater::UpdaterSettings settings;
  // The one change to the defaults, needed because the test server speaks plain http on the
  // loopback interface.
  settings.allow_loopback_http = true;
  UpdaterTestApp app(updater_config(server.url("/trickle"), some_key), settings);
  auto updater = app.updater();
  ASSERT_TRUE(updater.ok());
  LogCapture log;
  auto checked = std::async(std::launch::async, [&] { return (*updater)->check(); });
  ASSERT_TRUE(server.wait_for_requests(1));
  // Ten minutes of the fake clock at most; the client reads each byte well before two more
  // steps could make it silent for the stall time-out.
  for (std::size_t step = 1; step <= 60; ++step) {
    if (checked.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) break;
    app.clock->advance(std::chrono::seconds(10));
    server.trickle(1);
    // Waits until the server has sent as many bytes as there were turns. Otherwise the clock could
    // run ahead and the silence would end the check instead of the deadline.
    ASSERT_TRUE(server.wait_trickled(step));
  }
  ASSERT_EQ(checked.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the check never ended";
  auto result = checked.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), failure::server_too_slow);
  // Proves that the deadline ended the check: the stall time-out logs that the server sent
  // nothing.
  EXPECT_TRUE(log.contains("no complete answer within 60 s")) << log.text();
  // Six turns of 10 s reach the 60 s, with a byte in each. The seventh allows for one more turn
  // begun before the end of the check was noticed. More would mean that arriving bytes had
  // extended the deadline.
  EXPECT_LE(server.trickled(), 7u);
}

}  // namespace
