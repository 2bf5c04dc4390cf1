// The update download from a loopback HTTP server and its minisign verification, with keys and
// signatures made by minisign itself: both signature forms, the callbacks' sizes, and every way a
// download or a signature can be wrong.
#include <gtest/gtest.h>

#include <future>

#include "support/http_test_server.hpp"
#include "support/minisign_keys.hpp"
#include "support/updater_test_app.hpp"

namespace {

using pelora::testing::base64_encode;
using pelora::testing::HttpTestAnswer;
using pelora::testing::HttpTestServer;
using pelora::testing::MinisignKey;
using pelora::testing::UpdaterTestApp;
using pelora::testing::updater_config;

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
    keys_ = new Keys;
    keys_->folder = std::filesystem::temp_directory_path() / ("pelora-updater-keys-" + std::to_string(::getpid()));
    keys_->trusted = std::make_unique<MinisignKey>(keys_->folder / "trusted");
    keys_->other = std::make_unique<MinisignKey>(keys_->folder / "other");
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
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
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) % 251);
  return data;
}

host::Bytes bytes_of(const std::string& text) { return host::Bytes(text.begin(), text.end()); }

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
  while (start < file.size()) {
    auto end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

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
  tampered[1234] ^= 0x01;

  struct Case {
    std::string name;
    HttpTestAnswer answer;
    std::string signature;
    std::string error;  // empty: the download verifies
    bool finished;      // the finish callback ran
  };
  using Kind = HttpTestAnswer::Kind;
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
      {"signature not base64", {200, data, {}}, "not base64!", "the update signature is not base64", true},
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
       "the update download failed: the connection closed before the whole answer arrived", false},
      {"not found", {404, "no such file", {}}, base64_encode(signature_file),
       "the update download was answered with status 404", false},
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
    auto path = "/file-" + std::to_string(index++);
    server.answer(path, c.answer);
    Recorded recorded;
    auto downloaded = (*updater)->download(
        update_at(server.url(path), c.signature),
        [&](std::uint64_t length, std::optional<std::uint64_t> total) {
          if (recorded.finished) recorded.chunk_after_finish = true;
          recorded.chunks.push_back(length);
          recorded.totals.push_back(total);
        },
        [&] { ++recorded.finished; });
    EXPECT_EQ(recorded.finished, c.finished ? 1 : 0);
    EXPECT_FALSE(recorded.chunk_after_finish);
    if (!c.error.empty()) {
      ASSERT_FALSE(downloaded.ok());
      EXPECT_NE(downloaded.message().find(c.error), std::string::npos) << downloaded.message();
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
    EXPECT_GT(recorded.chunks.size(), 1u);
    std::optional<std::uint64_t> expected_total;
    if (c.answer.kind != Kind::NoLength) expected_total = data.size();
    for (const auto& total : recorded.totals) EXPECT_EQ(total, expected_total);
  }
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("Accept"), "application/octet-stream");
}

TEST_F(UpdaterDownload, UnreadableKeysFailEveryVerification) {
  const std::string data = "installer";
  HttpTestServer server;
  server.answer("/file", {200, data, {}});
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
    settings.pubkey = c.key;
    // The configured key is good; the program's key replaces it.
    UpdaterTestApp app(updater_config(server.url("/unused"), trusted().public_key()), settings);
    auto updater = app.updater();
    ASSERT_TRUE(updater.ok()) << "an unreadable key still makes an updater: " << updater.message();
    int finished = 0;
    auto downloaded = (*updater)->download(update_at(server.url("/file"), signature), nullptr, [&] { ++finished; });
    ASSERT_FALSE(downloaded.ok());
    EXPECT_EQ(downloaded.message(), c.error);
    EXPECT_EQ(finished, 1);
  }
}

TEST_F(UpdaterDownload, SizeLimitAndAddressRules) {
  HttpTestServer server;
  const std::string data = payload();
  server.answer("/big", {200, data, {}});
  server.answer("/big-unannounced", {200, data, {}, HttpTestAnswer::Kind::NoLength});
  auto settings = pelora::testing::test_updater_settings();
  settings.max_download_bytes = 50'000;
  UpdaterTestApp app(updater_config(server.url("/unused"), trusted().public_key()), settings);
  auto updater = app.updater();
  ASSERT_TRUE(updater.ok());
  for (const char* path : {"/big", "/big-unannounced"}) {
    SCOPED_TRACE(path);
    auto downloaded = (*updater)->download(update_at(server.url(path), trusted().signature(data)), nullptr, nullptr);
    ASSERT_FALSE(downloaded.ok());
    EXPECT_EQ(downloaded.message(), "the update download failed: the answer is larger than 50000 bytes");
  }
  auto plain = (*updater)->download(update_at("http://downloads.example/setup.exe", "x"), nullptr, nullptr);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.message(),
            "the update download failed: plain http is allowed only to the loopback interface: "
            "http://downloads.example/setup.exe");
}

TEST_F(UpdaterDownload, DownloadThatStallsEndsInAnError) {
  HttpTestServer server;
  server.answer("/stall", {200, payload(), {}, HttpTestAnswer::Kind::StallAfterHeaders});
  UpdaterTestApp app(updater_config(server.url("/unused"), trusted().public_key()));
  auto updater = app.updater();
  ASSERT_TRUE(updater.ok());
  std::atomic<std::uint64_t> received{0};
  auto downloaded = std::async(std::launch::async, [&] {
    return (*updater)->download(update_at(server.url("/stall"), "x"),
                                [&](std::uint64_t length, std::optional<std::uint64_t>) { received += length; }, nullptr);
  });
  // The first half arrives; then the server falls silent.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (received.load() < 35'000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(received.load(), 35'000u);
  app.clock->advance(std::chrono::seconds(10));
  ASSERT_EQ(downloaded.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto result = downloaded.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "the update download failed: the server sent nothing for 10 s");
}

}  // namespace
