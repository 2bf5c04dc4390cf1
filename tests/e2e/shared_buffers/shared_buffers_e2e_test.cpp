// Shared buffers through a real WebKit web process: the receiver extension, the page API and
// the slots' life, under Xvfb.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gtk_backend.hpp"
#include "host/assets.hpp"
#include "host/json.hpp"
#include "shared_buffer_channel.hpp"
#include "support/web_view_harness.hpp"

namespace {

using namespace std::chrono_literals;
using host::gtk::SharedBufferPool;
using host::gtk::WebKitSharedBufferChannel;
using pelora::testing::run_until;
using pelora::testing::WebViewHarness;

// The page keeps what each event brought, then writes over its own copy and, unless told to
// hold them, releases the buffer.
constexpr const char* RECEIVER_PAGE = R"(<!doctype html><meta charset="utf-8"><script>
window.received = [];
window.held = [];
window.holdBuffers = false;
function fnv(bytes) {
  let hash = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i++) hash = Math.imul(hash ^ bytes[i], 0x01000193) >>> 0;
  return hash;
}
chrome.webview.addEventListener('sharedbufferreceived', (event) => {
  const buffer = event.getBuffer();
  const bytes = new Uint8Array(buffer);
  received.push({header: event.additionalData, length: buffer.byteLength, hash: fnv(bytes),
                 sameBuffer: event.getBuffer() === buffer});
  bytes.fill(0xee);
  if (holdBuffers) held.push(buffer); else chrome.webview.releaseBuffer(buffer);
});
</script>)";

std::uint32_t fnv(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t hash = 0x811c9dc5;
  for (auto b : bytes) hash = (hash ^ b) * 0x01000193u;
  return hash;
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + (i * 13) % 251);
  return bytes;
}

// Starts a post with the callback it is given and runs the loop until the outcome arrives.
// `at_once` tells whether the outcome came before the post call returned.
template <typename Start>
host::Result<void> wait_posted(Start&& start, bool* at_once = nullptr) {
  auto outcome = std::make_shared<std::optional<host::Result<void>>>();
  start([outcome](host::Result<void> result) { *outcome = std::move(result); });
  if (at_once != nullptr) *at_once = outcome->has_value();
  if (!run_until([&] { return outcome->has_value(); }, 10s)) return host::Error{"no outcome within 10 s"};
  return **outcome;
}

host::Result<void> post(WebKitSharedBufferChannel& channel, std::vector<std::uint8_t> bytes, std::string header,
                        bool* at_once = nullptr) {
  return wait_posted(
      [&](host::SharedBufferPosted posted) {
        channel.post(std::make_shared<const host::Bytes>(std::move(bytes)), std::move(header), std::move(posted));
      },
      at_once);
}

class SharedBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pelora::testing::open_display()) GTEST_FAIL() << "no display: run under scripts/desktop_session";
  }

  void open(const std::string& extension_directory, std::chrono::milliseconds receiver_timeout = 3000ms) {
    harness = std::make_unique<WebViewHarness>([&](WebKitWebContext* context) {
      host::gtk::install_shared_buffer_receiver(context, extension_directory);
    });
    host::gtk::SharedBufferChannelOptions options;
    options.pool.receiver_timeout = receiver_timeout;
    channel = std::make_unique<WebKitSharedBufferChannel>(harness->view(), options);
  }

  void open_receiver_page() {
    open(host::gtk::shared_buffer_extension_directory());
    ASSERT_TRUE(harness->load_html(RECEIVER_PAGE));
    ASSERT_TRUE(run_until([&] { return channel->pool().receiver() == SharedBufferPool::Receiver::Ready; }, 5s));
  }

  host::Json received() {
    auto json = harness->eval_json("window.received");
    return json ? host::Json::parse(*json) : host::Json();
  }

  bool wait_received(std::size_t count) {
    bool done = run_until([&] { return received().size() >= count; }, 10s);
    return done;
  }

  void TearDown() override {
    channel.reset();
    harness.reset();
  }

  std::unique_ptr<WebViewHarness> harness;
  std::unique_ptr<WebKitSharedBufferChannel> channel;
};

TEST_F(SharedBuffers, PageReceivesEachPayloadWithItsHeaderAndItsExactBytes) {
  open_receiver_page();
  // Small, empty, page-sized, and a full 1080p frame that makes a slot grow.
  const std::size_t sizes[] = {1, 0, 4096, 100'000, 1920 * 1080 * 4, 7680};
  std::size_t count = 0;
  for (std::size_t size : sizes) {
    SCOPED_TRACE("payload of " + std::to_string(size) + " bytes");
    auto bytes = pattern(size, static_cast<std::uint8_t>(count));
    std::string header = R"({"captureSessionId":"s-1","kind":"pelora.desktop-capture.video-frame","sequence":)" +
                         std::to_string(count) + R"(,"note":"é\"\\"})";
    auto posted = post(*channel, bytes, header);
    ASSERT_TRUE(posted.ok()) << posted.message();
    ++count;
    ASSERT_TRUE(wait_received(count));
    auto event = received()[count - 1];
    EXPECT_EQ(event["header"], host::Json::parse(header));
    EXPECT_EQ(event["length"], size);
    EXPECT_EQ(event["hash"], fnv(bytes));
    EXPECT_EQ(event["sameBuffer"], true);

    // The page wrote over its copy; the memory the UI process shares stayed as it was.
    bool intact = false;
    for (std::uint32_t slot = 0; slot < channel->pool().slot_count(); ++slot) {
      auto memory = channel->pool().slot_memory(slot);
      if (memory.size() >= size && std::equal(bytes.begin(), bytes.end(), memory.begin())) intact = true;
    }
    EXPECT_TRUE(intact);
  }
  ASSERT_TRUE(run_until([&] { return channel->pool().free_slots("pelora.desktop-capture.video-frame") == 3; }, 5s))
      << "every buffer was released";

  auto invalid = post(*channel, pattern(8, 0), "{not json");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.message(), "shared_buffer_post_failed:the header is not a JSON object");
}

// A 4K frame is copied off the main thread; a small chunk posted right after it is copied in
// place, and must still reach the page after the frame.
TEST_F(SharedBuffers, PostsReachThePageInTheOrderTheyWereMade) {
  open_receiver_page();
  std::vector<std::optional<host::Result<void>>> outcomes(3);
  std::vector<std::vector<std::uint8_t>> sent{pattern(3840 * 2160 * 4, 1), pattern(7680, 2), pattern(3840 * 2160 * 4, 3)};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    channel->post(std::make_shared<const host::Bytes>(sent[i]), R"({"sequence":)" + std::to_string(i) + "}",
                  [&outcomes, i](host::Result<void> result) { outcomes[i] = std::move(result); });
  }
  EXPECT_FALSE(outcomes[0].has_value()) << "the frame is being copied elsewhere";
  ASSERT_TRUE(wait_received(3));
  auto events = received();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE("post " + std::to_string(i));
    ASSERT_TRUE(outcomes[i].has_value() && outcomes[i]->ok());
    EXPECT_EQ(events[i]["header"]["sequence"], i);
    EXPECT_EQ(events[i]["hash"], fnv(sent[i]));
  }
}

// A slot goes back once the page's process has copied it: a page that keeps every buffer it got,
// or gives them back late, never makes a later post fail.
TEST_F(SharedBuffers, APageThatKeepsItsBuffersNeverHoldsBackLaterPosts) {
  open_receiver_page();
  ASSERT_TRUE(harness->eval_json("window.holdBuffers = true"));
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < 8; ++i) {
    sent.push_back(pattern(64'000, static_cast<std::uint8_t>(i)));
    auto posted = post(*channel, sent.back(), R"({"sequence":)" + std::to_string(i) + "}");
    ASSERT_TRUE(posted.ok()) << "post " << i << ": " << posted.message();
    // The page keeps the buffer; its slot comes back all the same once it is copied.
    ASSERT_TRUE(run_until([&] { return channel->pool().free_slots("") == 3; }, 5s)) << "post " << i;
  }
  ASSERT_TRUE(wait_received(8));
  EXPECT_LE(channel->pool().slot_count(), 3u);
  auto events = received();
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(events[i]["hash"], fnv(sent[i])) << "post " << i;
  EXPECT_EQ(harness->eval_json("new Set(held).size"), "8") << "each kept buffer is an object of its own";

  // Releases, late, twice or of things that are no buffer of ours, change nothing for the posts.
  ASSERT_TRUE(harness->eval_json(
      "(chrome.webview.releaseBuffer(held[1]), chrome.webview.releaseBuffer(held[1]),"
      " chrome.webview.releaseBuffer(new ArrayBuffer(8)), chrome.webview.releaseBuffer(42), true)"));
  auto bytes = pattern(64'000, 10);
  ASSERT_TRUE(post(*channel, bytes, R"({"sequence":8})").ok());
  ASSERT_TRUE(wait_received(9));
  EXPECT_EQ(received()[8]["hash"], fnv(bytes));

  // A new document, whose load gives the old one's buffers back, receives as well.
  ASSERT_TRUE(harness->load_html(RECEIVER_PAGE));
  ASSERT_TRUE(post(*channel, pattern(10, 1), "{}").ok());
  ASSERT_TRUE(wait_received(1));
  EXPECT_TRUE(run_until([&] { return channel->pool().free_slots("") == 3; }, 5s));
}

// Keeps the buffers whose header asks for it and releases the others; tells each buffer apart
// by the object it is, so that the test sees which ones came back.
constexpr const char* KEEPER_PAGE = R"(<!doctype html><meta charset="utf-8"><script>
window.received = [];
window.kept = [];
const seen = new Map();  // buffer -> the first sequence that came in it
function fnv(bytes) {
  let hash = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i++) hash = Math.imul(hash ^ bytes[i], 0x01000193) >>> 0;
  return hash;
}
window.keptHashes = () => kept.map((buffer) => ({length: buffer.byteLength, hash: fnv(new Uint8Array(buffer))}));
chrome.webview.addEventListener('sharedbufferreceived', (event) => {
  const buffer = event.getBuffer();
  const header = event.additionalData;
  if (!seen.has(buffer)) seen.set(buffer, header.sequence);
  received.push({sequence: header.sequence, firstCameIn: seen.get(buffer), length: buffer.byteLength,
                 hash: fnv(new Uint8Array(buffer))});
  if (header.keep) kept.push(buffer); else chrome.webview.releaseBuffer(buffer);
});
</script>)";

TEST_F(SharedBuffers, ReleasedBuffersCarryLaterPostsAndKeptOnesAreNeverWrittenTo) {
  open(host::gtk::shared_buffer_extension_directory());
  ASSERT_TRUE(harness->load_html(KEEPER_PAGE));
  ASSERT_TRUE(run_until([&] { return channel->pool().receiver() == SharedBufferPool::Receiver::Ready; }, 5s));
  constexpr std::size_t frame = 256 * 1024;
  auto send = [&](int sequence, bool keep, const std::vector<std::uint8_t>& bytes) {
    auto posted = post(*channel, bytes, R"({"keep":)" + std::string(keep ? "true" : "false") + R"(,"sequence":)" +
                                           std::to_string(sequence) + "}");
    ASSERT_TRUE(posted.ok()) << posted.message();
    ASSERT_TRUE(wait_received(static_cast<std::size_t>(sequence)));
  };

  // Two kept buffers, then a stream of released ones of the same size, one of another size
  // among them.
  std::vector<std::vector<std::uint8_t>> sent;
  for (int sequence = 1; sequence <= 24; ++sequence) {
    bool keep = sequence <= 2;
    sent.push_back(pattern(sequence == 12 ? frame / 2 : frame, static_cast<std::uint8_t>(sequence)));
    send(sequence, keep, sent.back());
  }
  auto events = received();
  std::set<int> buffers;
  for (int sequence = 1; sequence <= 24; ++sequence) {
    SCOPED_TRACE("post " + std::to_string(sequence));
    const auto& event = events[static_cast<std::size_t>(sequence - 1)];
    EXPECT_EQ(event["length"], sent[static_cast<std::size_t>(sequence - 1)].size());
    EXPECT_EQ(event["hash"], fnv(sent[static_cast<std::size_t>(sequence - 1)]));
    int first = event["firstCameIn"];
    buffers.insert(first);
    if (sequence <= 2) {
      EXPECT_EQ(first, sequence) << "a kept buffer is new";
    } else {
      EXPECT_GT(first, 2) << "no post lands in a buffer the page still holds";
    }
  }
  // Each released buffer came back for the slot's next post: a handful of buffers for 22 posts.
  EXPECT_LE(buffers.size(), 2 + 4u);

  auto kept = harness->eval_json("keptHashes()");
  ASSERT_TRUE(kept);
  EXPECT_EQ(host::Json::parse(*kept), host::Json::parse("[{\"length\":" + std::to_string(frame) + ",\"hash\":" +
                                                       std::to_string(fnv(sent[0])) + "},{\"length\":" +
                                                       std::to_string(frame) + ",\"hash\":" + std::to_string(fnv(sent[1])) + "}]"));
}

TEST_F(SharedBuffers, ANewWebProcessIsGivenTheSlotsAgain) {
  open_receiver_page();
  ASSERT_TRUE(post(*channel, pattern(5000, 1), R"({"sequence":1})").ok());
  ASSERT_TRUE(wait_received(1));

  webkit_web_view_terminate_web_process(harness->view());
  ASSERT_TRUE(run_until([&] { return channel->pool().receiver() == SharedBufferPool::Receiver::Unknown; }, 5s));
  auto refused = post(*channel, pattern(10, 1), "{}");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message().rfind("shared_buffer_webview_unavailable:", 0), 0u) << refused.message();

  ASSERT_TRUE(harness->load_html(RECEIVER_PAGE));
  ASSERT_TRUE(run_until([&] { return channel->pool().receiver() == SharedBufferPool::Receiver::Ready; }, 5s));
  auto bytes = pattern(5000, 2);
  auto posted = post(*channel, bytes, R"({"sequence":2})");
  ASSERT_TRUE(posted.ok()) << posted.message();
  ASSERT_TRUE(wait_received(1));
  EXPECT_EQ(received()[0]["hash"], fnv(bytes));
}

// Posts until one fails with `code`, checking that none waits; gives the last error text.
std::string post_until_failure(WebKitSharedBufferChannel& channel, const std::string& code) {
  std::string last;
  run_until(
      [&] {
        auto started = std::chrono::steady_clock::now();
        bool at_once = false;
        auto posted = post(channel, pattern(1024, 0), "{}", &at_once);
        EXPECT_TRUE(posted.ok() || at_once) << "a refused post is refused at once";
        EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms) << "a post never waits";
        last = posted.ok() ? "" : posted.message();
        return last.rfind(code + ":", 0) == 0;
      },
      10s);
  return last;
}

TEST_F(SharedBuffers, WithoutTheExtensionPostsFailAtOnce) {
  auto empty = std::filesystem::temp_directory_path() / ("pelora-no-extensions-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  open(empty.string(), 500ms);
  ASSERT_TRUE(harness->load_html("<!doctype html><title>plain</title>"));
  EXPECT_EQ(harness->eval_json("typeof window.chrome"), "\"undefined\"");
  EXPECT_EQ(post_until_failure(*channel, "shared_buffer_environment_unavailable"),
            "shared_buffer_environment_unavailable:the page's web process has no shared-buffer receiver (its extension "
            "did not load)");
  std::filesystem::remove_all(empty);
}

TEST_F(SharedBuffers, AReceiverThatStopsAnsweringMakesPostsFailWithATimeOut) {
  open(host::gtk::shared_buffer_extension_directory(), 500ms);
  ASSERT_TRUE(harness->load_html(RECEIVER_PAGE));
  ASSERT_TRUE(run_until([&] { return channel->pool().receiver() == SharedBufferPool::Receiver::Ready; }, 5s));
  ASSERT_TRUE(post(*channel, pattern(100, 1), "{}").ok());
  ASSERT_TRUE(wait_received(1));

  // The page's script never returns: its process takes no more messages.
  webkit_web_view_evaluate_javascript(harness->view(), "for (;;) {}", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(post_until_failure(*channel, "shared_buffer_dispatch_timeout"),
            "shared_buffer_dispatch_timeout:the page's shared-buffer receiver did not answer within 500 ms");
  webkit_web_view_terminate_web_process(harness->view());
  ASSERT_TRUE(run_until([&] { return channel->pool().receiver() == SharedBufferPool::Receiver::Unknown; }, 5s));
}

// The page tells the test what it received through its title.
class TitleSink final : public host::WindowSink {
 public:
  std::string title;
  void page_call(host::PageCall call) override { call.respond(false, "not in this test"); }
  bool close_requested() override { return false; }
  void destroyed() override {}
  void window_event(host::WindowEvent) override {}
  void page_load(const host::PageLoad&) override {}
  host::NewWindowResponse new_window(const host::NewWindowRequest&) override { return host::NewWindowResponse::deny(); }
  bool navigation(const std::string&) override { return true; }
  void document_title_changed(const std::string& text) override { title = text; }
  bool download_requested(host::DownloadRequest&) override { return false; }
  void download_finished(const host::DownloadFinished&) override {}
};

TEST(SharedBuffersOnTheDesktop, AWindowsPostsReachItsPage) {
  if (!pelora::testing::open_display()) GTEST_FAIL() << "no display: run under scripts/desktop_session";
  auto backend = std::make_shared<host::gtk::GtkBackend>(host::gtk::DesktopOptions{});
  backend->set_asset_server([](const std::string&) {
    std::string page = R"(<!doctype html><title>waiting</title><script>
      chrome.webview.addEventListener('sharedbufferreceived', (event) => {
        const bytes = new Uint8Array(event.getBuffer());
        document.title = JSON.stringify({header: event.additionalData, length: bytes.length,
                                         first: bytes[0], last: bytes[bytes.length - 1]});
        chrome.webview.releaseBuffer(event.getBuffer());
      });
    </script>)";
    host::AssetResponse response;
    response.status = 200;
    response.content_type = "text/html";
    response.headers = {{"Content-Type", "text/html"}};
    response.body.assign(page.begin(), page.end());
    return response;
  });
  auto sink = std::make_shared<TitleSink>();
  std::string outcome;
  std::function<void()> body = [&] {
    host::BackendWindowSpec spec;
    spec.attributes.label = "main";
    spec.start_url = "pelora-app://localhost/index.html";
    spec.sink = sink;
    auto window = backend->create_window(spec);
    if (!window.ok()) {
      outcome = window.message();
      backend->quit(1);
      return;
    }
    run_until([&] { return sink->title == "waiting"; }, 20s);
    auto bytes = pattern(1920 * 1080 * 4, 3);
    std::string header = R"({"kind":"pelora.desktop-capture.video-frame","sequence":1})";
    // Until the page's receiver has announced itself, posts fail at once; the page is loaded,
    // so that is a matter of its messages reaching this process.
    std::string posted = "never tried";
    run_until(
        [&] {
          auto result = wait_posted(
              [&](host::SharedBufferPosted done) { (*window)->post_shared_buffer(std::make_shared<const host::Bytes>(bytes), header, std::move(done)); });
          posted = result.ok() ? "" : result.message();
          return result.ok();
        },
        5s);
    if (posted.empty()) run_until([&] { return sink->title != "waiting"; }, 10s);
    outcome = posted.empty() ? sink->title : posted;
    (void)(*window)->destroy();
    backend->quit(0);
  };
  // The body waits by running the loop itself, so it runs from a source of its own: the
  // backend's posted tasks (the page's asset answers among them) must get their turn meanwhile.
  int exit_code = backend->run([&] {
    g_idle_add(
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        &body);
  });
  EXPECT_EQ(exit_code, 0);
  auto bytes = pattern(1920 * 1080 * 4, 3);
  ASSERT_TRUE(host::Json::accept(outcome)) << outcome;
  EXPECT_EQ(host::Json::parse(outcome),
            host::Json({{"header", {{"kind", "pelora.desktop-capture.video-frame"}, {"sequence", 1}}},
                        {"length", bytes.size()},
                        {"first", bytes.front()},
                        {"last", bytes.back()}}));
}

}  // namespace
