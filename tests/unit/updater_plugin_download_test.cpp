// The update download from a loopback HTTP server and its minisign verification, with keys and
// signatures made by minisign itself: both signature forms, the callbacks' sizes, and every way a
// download or a signature can be wrong.
#include <gtest/gtest.h>

#include <future>

#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/minisign_keys.hpp"
#include "support/updater_test_app.hpp"

namespace {

using pelora::testing::base64_encode;
using pelora::testing::HttpTestAnswer;
using pelora::testing::HttpTestServer;
using pelora::testing::LogCapture;
using pelora::testing::MinisignKey;
using pelora::testing::UpdaterTestApp;
using pelora::testing::updater_config;
namespace failure = host::updater::failure;

// The update is configured with the public half of `trusted`; `other` only makes signatures that
// are well formed but come from the wrong key.
struct Keys {
  std::filesystem::path folder;
  std::unique_ptr<MinisignKey> trusted;
  std::unique_ptr<MinisignKey> other;
};

// One key pair of each kind for the whole suite: making them takes a few milliseconds, but there
// is no need to make them for every case.
class UpdaterDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Owned by the suite through a raw static pointer: trusted() and other() dereference it, so
    // they may be called only between SetUpTestSuite and TearDownTestSuite.
    keys_ = new Keys;
    keys_->folder = std::filesystem::temp_directory_path() / ("pelora-updater-keys-" + std::to_string(::getpid()));
    keys_->trusted = std::make_unique<MinisignKey>(keys_->folder / "trusted");
    keys_->other = std::make_unique<MinisignKey>(keys_->folder / "other");
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    // Has to come before the delete, since the path is read from keys_.
    std::filesystem::remove_all(keys_->folder, ignored);
    delete keys_;
    keys_ = nullptr;
  }
  static const MinisignKey& trusted() { return *keys_->trusted; }
  static const MinisignKey& other() { return *keys_->other; }

  static inline Keys* keys_ = nullptr;
};

// Bytes that arrive in several chunks.
std::string payload() {
  std::string data(70'000, '\0');
  // Gives 0, 131, 11, 142 and so on, repeating only after 251 bytes, so chunks that were swapped
  // or lost would nearly always change the content.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) % 251);
  return data;
}

host::Bytes bytes_of(const std::string& text) { return host::Bytes(text.begin(), text.end()); }

// Builds the update by hand instead of through a check, so each case can pair any address with any
// signature.
host::updater::Update update_at(const std::string& url, const std::string& signature) {
  host::updater::Update update;
  update.version = "0.17.0";
  update.current_version = "0.16.1";
  update.download_url = url;
  update.signature = signature;
  return update;
}

// The signature file with one of its four lines replaced.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final line break leaves start equal to the size and ends the loop, so it adds no empty fifth
  // line.
  while (start < file.size()) {
    auto end = file.find('\n', start);
    // On a last line without a line break, end is npos and the length becomes huge; substr cuts it
    // to the rest of the text.
    lines.push_back(file.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Counts from 0: 1 is the signature line and 2 the trusted comment. at() throws if the file has
  // fewer lines than expected.
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// What the two callbacks reported. `finished` is a count rather than a flag, so a second call
// would show up as 2.
struct Recorded {
  std::vector<std::uint64_t> chunks;
  std::vector<std::optional<std::uint64_t>> totals;
  int finished = 0;
  bool chunk_after_finish = false;
};

TEST_F(UpdaterDownload, VerifiedDownloadsAndTheirFailures) {
  const std::string data = payload();
  const std::string signature_file = trusted().signature_file(data);
  std::string tampered = data;
  // Flips one bit and keeps the length: byte 1234 goes from 10 to 11. Only the signature check can
  // notice that.
  tampered[1234] ^= 0x01;

  // `finished` is about the transfer, not the verdict: a file that arrives whole runs the finish
  // callback even when its signature is then rejected. `error` is looked for in the log, while
  // `shown` is the exact message the caller gets.
  struct Case {
    std::string name;
    HttpTestAnswer answer;
    std::string signature;
    std::string error;  // empty: the download verifies; else what the log says
    bool finished;      // the finish callback ran
    std::string_view shown = failure::bad_signature;  // what the failure says
  };
  // Kept in a named string because Case::shown is a string_view, which does not own its text and
  // would dangle if it pointed into a temporary.
  const std::string status_404 = failure::server_status(404);
  using Kind = HttpTestAnswer::Kind;
  // Rows that leave out the last field expect bad_signature. The log tells those failures apart,
  // while the caller sees the same text for all of them. The 204 row counts as a finished transfer
  // of an empty file, so it fails at the signature, whereas the 404 and truncated rows fail before
  // the finish callback.
  const Case cases[] = {
      {"prehashed signature", {200, data, {}}, base64_encode(signature_file), "", true},
      {"legacy signature", {200, data, {}}, trusted().signature(data, true), "", true},
      {"no Content-Length", {200, data, {}, Kind::NoLength}, base64_encode(signature_file), "", true},
      {"tampered file", {200, tampered, {}}, base64_encode(signature_file),
       "the update signature does not match the downloaded file", true},
      {"tampered file, legacy signature", {200, tampered, {}}, trusted().signature(data, true),
       "the update signature does not match the downloaded file", true},
      {"signed by another key", {200, data, {}}, other().signature(data),
       "the update signature was made with another key (key id ", true},
      {"signature as the base64 tool writes it", {200, data, {}}, pelora::testing::base64_tool(signature_file), "",
       true},
      {"signature with a CRLF line end", {200, data, {}}, " " + base64_encode(signature_file) + "\r\n", "", true},
      {"signature not base64", {200, data, {}}, "not base64!", "the update signature is not base64", true},
      {"signature with a NUL byte", {200, data, {}}, std::string("c2ln\0bmF0dXJl", 12),
       "the update signature is not base64", true},
      {"signature of some other text", {200, data, {}}, base64_encode("hello\n"),
       "the update signature is not a minisign signature", true},
      {"signature line broken", {200, data, {}}, base64_encode(with_line(signature_file, 1, "RUR2cXVpdGUgd3Jvbmc=")),
       "the update signature is not a minisign signature (bad signature line)", true},
      {"trusted comment changed", {200, data, {}},
       base64_encode(with_line(signature_file, 2, "trusted comment: timestamp:1900000000\tfile:update.bin")),
       "the update signature has a trusted comment that its global signature does not cover", true},
      {"trusted comment missing", {200, data, {}}, base64_encode(with_line(signature_file, 2, "comment: x")),
       "the update signature is not a minisign signature (no trusted comment)", true},
      {"truncated download", {200, data, {}, Kind::Truncated}, base64_encode(signature_file),
       "the connection closed before the whole answer arrived", false, failure::download_broke_off},
      {"not found", {404, "no such file", {}}, base64_encode(signature_file), "answered with status 404", false,
       status_404},
      {"no content", {204, "", {}}, base64_encode(signature_file),
       "the update signature does not match the downloaded file", true},
  };
  HttpTestServer server;
  UpdaterTestApp app(updater_config(server.url("/unused"), trusted().public_key()));
  auto updater = app.updater();
  ASSERT_TRUE(updater.ok()) << updater.message();
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path of its own for each case ties the address found in the log to that case.
    auto path = "/file-" + std::to_string(index++);
    server.answer(path, c.answer);
    Recorded recorded;
    // Created anew in each round, so a line logged by an earlier case cannot satisfy the checks of
    // this one.
    LogCapture log;
    auto downloaded = (*updater)->download(
        update_at(server.url(path), c.signature),
        [&](std::uint64_t length, std::optional<std::uint64_t> total) {
          // Sets a flag instead of asserting, so the order of the callbacks is judged once after
          // the download has returned.
          if (recorded.finished) recorded.chunk_after_finish = true;
          recorded.chunks.push_back(length);
          recorded.totals.push_back(total);
        },
        [&] { ++recorded.finished; });
    EXPECT_EQ(recorded.finished, c.finished ? 1 : 0);
    EXPECT_FALSE(recorded.chunk_after_finish);
    if (!c.error.empty()) {
      ASSERT_FALSE(downloaded.ok());
      EXPECT_EQ(downloaded.message(), c.shown);
      EXPECT_TRUE(log.contains(server.url(path))) << "the log names the address: " << log.text();
      EXPECT_TRUE(log.contains(c.error)) << log.text();
      // The 404 answer has a body, "no such file", but its bytes must not be reported as download
      // progress.
      if (c.answer.status == 404) {
        EXPECT_TRUE(recorded.chunks.empty()) << "an error page is no update file";
      }
      continue;
    }
    ASSERT_TRUE(downloaded.ok()) << downloaded.message();
    EXPECT_EQ(*downloaded, bytes_of(data));
    std::uint64_t sum = 0;
    for (auto length : recorded.chunks) sum += length;
    EXPECT_EQ(sum, data.size());
    // Shows that progress is reported while the file comes in, not once for all 70,000 bytes at
    // the end.
    EXPECT_GT(recorded.chunks.size(), 1u);
    // Stays empty when the server states no length; otherwise each call must carry the full
    // 70,000, not the bytes left.
    std::optional<std::uint64_t> expected_total;
    if (c.answer.kind != Kind::NoLength) expected_total = data.size();
    for (const auto& total : recorded.totals) EXPECT_EQ(total, expected_total);
  }
  // Looks at the requests of all cases together, the failed ones included.
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("Accept"), "application/octet-stream");
}

TEST_F(UpdaterDownload, UnreadableKeysFailEveryVerification) {
  const std::string data = "installer";
  HttpTestServer server;
  server.answer("/file", {200, data, {}});
  // File and signature are both good here, so the key is the only thing that can make the download
  // fail.
  const std::string signature = trusted().signature(data);
  struct Case {
    std::string key;
    std::string error;
  } cases[] = {
      {"PELORA_UPDATER_PUBLIC_KEY_MISSING", "the update verification key cannot be read: it is not base64"},
      {" ", "the update verification key cannot be read: it is empty"},
      {base64_encode("only one line"), "the update verification key cannot be read: it is not a minisign public key"},
      {base64_encode("untrusted comment: x\nnot a key\n"),
       "the update verification key cannot be read: its key line is not a minisign public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto settings = pelora::testing::test_updater_settings();
    // The program's key wins even when it is unreadable or a single space; there is no fall back
    // to the good key in the configuration, which would let these downloads succeed.
    settings.pubkey = c.key;
    // The configured key is good; the program's key replaces it.
    UpdaterTestApp app(updater_config(server.url("/unused"), trusted().public_key()), settings);
    auto updater = app.updater();
    ASSERT_TRUE(updater.ok()) << "an unreadable key still makes an updater: " << updater.message();
    int finished = 0;
    LogCapture log;
    // The progress callback may be null, here and in the tests below.
    auto downloaded = (*updater)->download(update_at(server.url("/file"), signature), nullptr, [&] { ++finished; });
    ASSERT_FALSE(downloaded.ok());
    EXPECT_EQ(downloaded.message(), failure::unreadable_key);
    EXPECT_TRUE(log.contains(c.error)) << log.text();
    // The key problem surfaces only after the whole file has arrived, so the finish callback has
    // already run once.
    EXPECT_EQ(finished, 1);
  }
}

// A key and a release signature pasted from `base64` output (wrapped, with a final line break)
// are read as the one-line forms are.
TEST_F(UpdaterDownload, KeyInTheBase64ToolsFormVerifies) {
  const std::string data = "installer";
  HttpTestServer server;
  server.answer("/file", {200, data, {}});
  const std::string wrapped_key = pelora::testing::base64_tool(trusted().public_file());
  // If the only line break were the final one, it would be found at size() - 1 and the test would
  // not cover a wrapped key.
  ASSERT_NE(wrapped_key.find('\n'), wrapped_key.size() - 1) << "the key must be long enough to wrap";
  auto settings = pelora::testing::test_updater_settings();
  settings.pubkey = wrapped_key;
  // The configured key is useless on purpose, so the download can verify only with the wrapped key
  // from the settings.
  UpdaterTestApp app(updater_config(server.url("/unused"), "unused"), settings);
  auto updater = app.updater();
  ASSERT_TRUE(updater.ok()) << updater.message();
  auto signature = pelora::testing::base64_tool(trusted().signature_file(data));
  auto downloaded = (*updater)->download(update_at(server.url("/file"), signature), nullptr, nullptr);
  EXPECT_TRUE(downloaded.ok()) << downloaded.message();
}

TEST_F(UpdaterDownload, SizeLimitAndAddressRules) {
  HttpTestServer server;
  const std::string data = payload();
  server.answer("/big", {200, data, {}});
  // Without a stated length the limit can be enforced only by counting the bytes as they arrive.
  server.answer("/big-unannounced", {200, data, {}, HttpTestAnswer::Kind::NoLength});
  auto settings = pelora::testing::test_updater_settings();
  // Below the 70,000 bytes of the payload, so both answers go over it.
  settings.max_download_bytes = 50'000;
  UpdaterTestApp app(updater_config(server.url("/unused"), trusted().public_key()), settings);
  auto updater = app.updater();
  ASSERT_TRUE(updater.ok());
  LogCapture log;
  for (const char* path : {"/big", "/big-unannounced"}) {
    SCOPED_TRACE(path);
    // The signature is valid, which leaves the size as the only reason to fail.
    auto downloaded = (*updater)->download(update_at(server.url(path), trusted().signature(data)), nullptr, nullptr);
    ASSERT_FALSE(downloaded.ok());
    EXPECT_EQ(downloaded.message(), failure::download_too_large);
    // " failed" directly after the address keeps the line for /big-unannounced from passing as the
    // one for /big.
    EXPECT_TRUE(log.contains(server.url(path) + " failed: the answer is larger than 50000 bytes")) << log.text();
  }
  // The caller is told only that the download is unreachable; the rule about plain http appears in
  // the log alone.
  auto plain = (*updater)->download(update_at("http://downloads.example/setup.exe", "x"), nullptr, nullptr);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.message(), failure::download_unreachable);
  EXPECT_TRUE(log.contains("plain http is allowed only to the loopback interface: http://downloads.example/setup.exe"))
      << log.text();
}

TEST_F(UpdaterDownload, DownloadThatStallsEndsInAnError) {
  HttpTestServer server;
  server.answer("/stall", {200, payload(), {}, HttpTestAnswer::Kind::StallAfterHeaders});
  UpdaterTestApp app(updater_config(server.url("/unused"), trusted().public_key()));
  auto updater = app.updater();
  ASSERT_TRUE(updater.ok());
  // Atomic because the callback adds to it on the download's thread while the test thread reads
  // it.
  std::atomic<std::uint64_t> received{0};
  LogCapture log;
  // download() blocks, so it runs on a second thread while this one moves the fake clock. The
  // future is declared after everything the lambda captures, and the destructor of a std::async
  // future waits for its thread, so those references stay valid even when an assertion leaves the
  // test early.
  auto downloaded = std::async(std::launch::async, [&] {
    return (*updater)->download(update_at(server.url("/stall"), "x"),
                                [&](std::uint64_t length, std::optional<std::uint64_t>) { received += length; }, nullptr);
  });
  // The first half arrives; then the server falls silent.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (received.load() < 35'000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Half of the 70,000 bytes. Moving the clock before they have all arrived would mix the transfer
  // with the silence that is being measured.
  ASSERT_EQ(received.load(), 35'000u);
  // Ten seconds on the fake clock, the stall time the log line below names; hardly any real time
  // passes.
  app.clock->advance(std::chrono::seconds(10));
  ASSERT_EQ(downloaded.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto result = downloaded.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), failure::download_too_slow);
  EXPECT_TRUE(log.contains("the server sent nothing for 10 s")) << log.text();
}

// A server that trickles never falls silent for the stall time-out; the download's minimum rate,
// judged over each window of the fake clock, ends it. A slow download above the rate finishes.
TEST_F(UpdaterDownload, MinimumRateEndsATricklingDownload) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> bytes_per_sec;  // none: the framework's defaults
    // Read only when bytes_per_sec is set; the case with the default limits leaves it at zero.
    std::chrono::seconds window{0};
    std::size_t bytes_per_step;
    std::chrono::seconds step;
    bool finishes;
  };
  // With a minimum of 1024 bytes per second, a 10 s window needs 10,240 bytes. 512 bytes a second
  // bring 5,120 and fail; 2048 bring 20,480 and pass, finishing the 70,000 bytes in 35 steps.
  const Case cases[] = {
      {"a byte every 10 s, default limits", std::nullopt, {}, 1, std::chrono::seconds(10), false},
      {"half the minimum rate", 1024, std::chrono::seconds(10), 512, std::chrono::seconds(1), false},
      {"twice the minimum rate", 1024, std::chrono::seconds(10), 2048, std::chrono::seconds(1), true},
  };
  const std::string data = payload();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(std::chrono::seconds(30));
    server.answer("/trickle", {200, data, {}, HttpTestAnswer::Kind::Trickle});
    // Starts from the framework's own defaults, not from test_updater_settings(), because the
    // first case is about those defaults. Loopback http then has to be allowed by hand to reach
    // the test server.
    host::updater::UpdaterSettings settings;
    settings.allow_loopback_http = true;
    if (c.bytes_per_sec) {
      settings.min_download_bytes_per_sec = *c.bytes_per_sec;
      settings.min_download_rate_window = c.window;
    }
    UpdaterTestApp app(updater_config(server.url("/unused"), trusted().public_key()), settings);
    auto updater = app.updater();
    ASSERT_TRUE(updater.ok());
    std::atomic<std::uint64_t> received{0};
    LogCapture log;
    auto downloaded = std::async(std::launch::async, [&] {
      return (*updater)->download(update_at(server.url("/trickle"), trusted().signature(data)),
                                  [&](std::uint64_t length, std::optional<std::uint64_t>) { received += length; },
                                  nullptr);
    });
    // The clock must not move before the request has reached the server, or the steps would run
    // before the transfer they are meant to time.
    ASSERT_TRUE(server.wait_for_requests(1));
    // Each step lets the next bytes out once the client has read the last ones, so the clock
    // never runs ahead of the transfer.
    std::size_t sent = 0;
    // The bound of 200 steps keeps a download that never ends from looping forever; the assertion
    // after the loop then reports it.
    for (int step = 0; step < 200 && downloaded.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
         ++step) {
      app.clock->advance(c.step);
      // Capped at the payload's size: after 34 steps of 2048 bytes, 69,632 are out, and the next
      // step reaches 70,000 rather than 71,680. Without the cap the wait below would expect bytes
      // that never come.
      sent = std::min(data.size(), sent + c.bytes_per_step);
      server.trickle(c.bytes_per_step);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // The wait_for of one millisecond is also the pause between looks at the counter. It ends
      // the wait early when the download has stopped, since a download that was cut off receives
      // no more bytes.
      while (received.load() < sent && std::chrono::steady_clock::now() < deadline &&
             downloaded.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      }
    }
    ASSERT_EQ(downloaded.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the download never ended";
    auto result = downloaded.get();
    if (c.finishes) {
      // The bytes are signed with the trusted key, so success means that the slow transfer was
      // complete and also verified.
      EXPECT_TRUE(result.ok()) << result.message();
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), failure::download_too_slow);
    // The same figure is expected in the case that sets no limit, so this also pins the default
    // minimum at 1024.
    EXPECT_TRUE(log.contains("below the minimum of 1024 bytes per second")) << log.text();
  }
}

}  // namespace
