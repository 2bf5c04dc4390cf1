// The framework core on the simulated desktop: routing of page calls, answers, state, windows,
// events and the main-thread queue.
#include <gtest/gtest.h>

#include "host/app.hpp"
#include "host/sim/sim_backend.hpp"
#include "platform/sim/sim_services.hpp"

namespace {

struct Counter {
  int value = 0;
};

class EchoPlugin final : public host::Plugin {
 public:
  std::string name() const override { return "echo"; }
  bool invoke(const std::string& command, host::Invoke& call) override {
    if (command != "say") return false;
    call.resolve(call.json_body() ? *call.json_body() : host::Json());
    return true;
  }
};

struct SimApp : ::testing::Test {
  std::shared_ptr<host::sim::SimBackend> backend = std::make_shared<host::sim::SimBackend>();
  std::optional<host::App> app;
  std::vector<std::string> handled;
  std::vector<std::string> window_events;  // "<label> <kind> <payload>", as the hook saw them

  void SetUp() override {
    host::AppBuilder builder;
    builder.manage(std::make_shared<Counter>());
    builder.plugin(std::make_unique<EchoPlugin>());
    builder.invoke_handler([this](host::Invoke& call) {
      handled.push_back(call.command());
      if (call.command() == "count") {
        auto counter = call.state<Counter>();
        if (!counter) {
          call.reject(counter.message());
          return true;
        }
        call.resolve(++(*counter)->value);
        return true;
      }
      if (call.command() == "needs_pid") {
        call.answer(call.arg<std::uint32_t>("pid"));
        return true;
      }
      if (call.command() == "forget") return true;  // handled, but never answered
      return false;
    });
    builder.on_window_event([this](host::Window& window, host::WindowEvent& event) {
      using Kind = host::WindowEvent::Kind;
      std::string seen = window.label();
      switch (event.kind) {
        case Kind::Focused: seen += " focused"; break;
        case Kind::Unfocused: seen += " unfocused"; break;
        case Kind::Resized: seen += " resized " + std::to_string(event.size.width) + "x" + std::to_string(event.size.height); break;
        case Kind::Moved: seen += " moved " + std::to_string(event.position.x) + "," + std::to_string(event.position.y); break;
        case Kind::CloseRequested: seen += " close requested"; break;
        case Kind::Destroyed: seen += " destroyed"; break;
        case Kind::DocumentReplaced: seen += " document replaced"; break;
      }
      window_events.push_back(seen);
    });
    builder.setup([](host::AppHandle& handle) -> host::Result<void> {
      auto window = host::WindowBuilder(handle, "main", host::WebviewUrl::app("/auth")).build();
      if (!window) return window.error();
      return {};
    });
    host::Environment environment{backend, std::make_shared<host::FakeClock>(),
                                  platform::sim::SimServices("/tmp/unused").services()};
    auto built = builder.build(host::AppContext{}, environment);
    ASSERT_TRUE(built.ok());
    app.emplace(std::move(*built));
    ASSERT_TRUE(app->start().ok());
  }
  std::shared_ptr<host::sim::SimWindow> main() { return backend->window("main"); }
};

TEST_F(SimApp, LocalPageCallsReachHandlerAndPlugins) {
  auto counted = main()->invoke("count");
  ASSERT_TRUE(counted->done());
  EXPECT_TRUE(counted->ok());
  EXPECT_EQ(counted->value(), 1);

  auto echoed = main()->invoke("plugin:echo|say", host::Json{{"x", 1}});
  EXPECT_TRUE(echoed->ok());
  EXPECT_EQ(echoed->value()["x"], 1);
}

TEST_F(SimApp, RefusalsAndNotFoundTexts) {
  struct Case {
    std::string page_url;
    std::string command;
    std::string error;
  } cases[] = {
      {"pelora-app://localhost/auth", "nope", "Command nope not found"},
      {"pelora-app://localhost/auth", "plugin:echo|shout", "Command shout not found"},
      {"pelora-app://localhost/auth", "plugin:missing|x", "Command x not found"},
      {"https://example.com/", "count", "Command count not allowed by ACL"},
      // Looks local by prefix, is another host.
      {"pelora-app://localhost.evil.com/", "count", "Command count not allowed by ACL"},
      {"pelora-app://localhost:8080/", "count", "Command count not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto answer = main()->invoke_from(c.page_url, c.command, host::Json::object());
    ASSERT_TRUE(answer->done()) << c.command;
    EXPECT_FALSE(answer->ok()) << c.command;
    EXPECT_EQ(answer->value(), c.error) << c.page_url << " " << c.command;
  }
}

TEST_F(SimApp, ArgumentErrorsNameCommandAndKey) {
  auto missing = main()->invoke("needs_pid");
  EXPECT_EQ(missing->value(), "invalid args `pid` for command `needs_pid`: command needs_pid missing required key pid");
  auto wrong = main()->invoke("needs_pid", host::Json{{"pid", "seven"}});
  EXPECT_FALSE(wrong->ok());
  EXPECT_TRUE(wrong->value().get<std::string>().starts_with("invalid args `pid` for command `needs_pid`: "));
  // A pid past 32 bits must not address another process, nor a fraction, a negative or a boolean.
  const std::pair<host::Json, const char*> refused[] = {
      {host::Json(-1), "invalid value: integer `-1`, expected u32"},
      {host::Json(4294967297u), "invalid value: integer `4294967297`, expected u32"},
      {host::Json(1.9), "invalid type: floating point `1.9`, expected u32"},
      {host::Json(true), "invalid type: boolean `true`, expected u32"},
  };
  for (const auto& [pid, text] : refused) {
    auto answer = main()->invoke("needs_pid", host::Json{{"pid", pid}});
    EXPECT_FALSE(answer->ok());
    EXPECT_EQ(answer->value(), std::string("invalid args `pid` for command `needs_pid`: ") + text);
  }
  auto right = main()->invoke("needs_pid", host::Json{{"pid", 7}});
  EXPECT_EQ(right->value(), 7);
}

TEST_F(SimApp, DroppedCallIsRejectedNotLeftHanging) {
  auto answer = main()->invoke("forget");
  ASSERT_TRUE(answer->done());
  EXPECT_FALSE(answer->ok());
  EXPECT_EQ(answer->value(), "command forget was dropped without an answer");
}

TEST_F(SimApp, MainThreadQueueIsFifoAndFailsOnceLoopEnded) {
  auto handle = app->handle();
  std::vector<int> order;
  std::thread poster([&] {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(handle.run_on_main_thread([&order, i] { order.push_back(i); }).ok());
  });
  poster.join();
  backend->pump();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  backend->end_loop();
  auto late = handle.run_on_main_thread([] {});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.message(), "the event loop has ended");
}

TEST_F(SimApp, WindowsByLabelAndDuplicateLabelsRefused) {
  auto handle = app->handle();
  EXPECT_TRUE(handle.get_window("main").has_value());
  EXPECT_FALSE(handle.get_window("updater").has_value());
  auto again = host::WindowBuilder(handle, "main", host::WebviewUrl::app("/")).build();
  EXPECT_FALSE(again.ok());
  EXPECT_TRUE(main()->request_close());
  EXPECT_FALSE(handle.get_window("main").has_value());
}

TEST_F(SimApp, EmitReachesEveryWebViewAndNativeListeners) {
  auto handle = app->handle();
  std::vector<host::Json> heard;
  auto id = handle.listen("pelora://x", [&](const host::Json& payload) { heard.push_back(payload); });
  ASSERT_TRUE(handle.emit("pelora://x", host::Json{{"a", "</script>"}}).ok());
  handle.unlisten(id);
  ASSERT_TRUE(handle.emit("pelora://x", nullptr).ok());
  EXPECT_EQ(heard.size(), 1u);
  auto scripts = main()->scripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], "window.__PELORA_IPC__?.dispatchEvent?.(\"pelora://x\",{\"a\":\"</script>\"});");
}

// What the desktop does to a window reaches the hooks and, as the framework's events, that
// window's own page only.
TEST_F(SimApp, FocusBlurResizeAndMoveReachTheHooksAndTheWindowsPage) {
  ASSERT_TRUE(host::WindowBuilder(app->handle(), "other", host::WebviewUrl::app("/other")).build().ok());
  auto window = main();
  window->gain_focus();
  window->resize_to({1280, 820});
  window->move_to({-8, 40});
  window->lose_focus();
  EXPECT_FALSE(window->focused());
  EXPECT_EQ(window_events, (std::vector<std::string>{"main focused", "main resized 1280x820", "main moved -8,40",
                                                     "main unfocused"}));
  EXPECT_EQ(window->scripts(), (std::vector<std::string>{
                                   host::event_dispatch_script("window://focus", nullptr),
                                   host::event_dispatch_script("window://resized", {{"width", 1280}, {"height", 820}}),
                                   host::event_dispatch_script("window://moved", {{"x", -8}, {"y", 40}}),
                                   host::event_dispatch_script("window://blur", nullptr),
                               }));
  EXPECT_TRUE(backend->window("other")->scripts().empty());
}

// A new document in a window, however it came, reaches the hooks once; the page hears nothing of
// it (its own document is the new one).
TEST_F(SimApp, EachNewDocumentReachesTheHooksButNoPage) {
  auto window = main();
  ASSERT_TRUE(window->navigate("pelora-app://localhost/other"));
  window->reload();
  window->end_web_process();
  window->start_load();
  EXPECT_EQ(window_events, (std::vector<std::string>{"main document replaced", "main document replaced",
                                                     "main document replaced"}))
      << "a load that has only started has not replaced the document";
  EXPECT_TRUE(window->scripts().empty());
}

// A page whose process dies is loaded again, a few times a minute at most; then the window shows
// an error page, which stays until another page commits there.
TEST_F(SimApp, APageWhoseProcessKeepsDyingEndsOnAnErrorPage) {
  auto clock = std::make_shared<host::FakeClock>();
  backend->set_clock(clock);
  auto window = main();
  const std::string page = "pelora-app://localhost/auth";
  auto last_operation = [&] { return window->operations().empty() ? std::string() : window->operations().back(); };
  for (std::size_t death = 0; death < host::web_process_reloads_per_period; ++death) {
    clock->advance(std::chrono::seconds(10));
    window->end_web_process();
    EXPECT_EQ(last_operation(), "web_process_reload") << death;
    EXPECT_EQ(window->url(), page);
  }
  window->end_web_process();
  EXPECT_EQ(last_operation(), "web_process_error_page");
  EXPECT_EQ(window->url(), "about:blank");
  EXPECT_NE(window->error_page().find("href=\"" + page + "\""), std::string::npos) << window->error_page();

  // The error page's own process dying changes nothing, a minute later too.
  auto operations = window->operations().size();
  window->end_web_process();
  clock->advance(std::chrono::minutes(2));
  window->end_web_process();
  EXPECT_EQ(window->operations().size(), operations);

  // The user opens the page again: it gets reloads again once the minute has passed.
  ASSERT_TRUE(window->navigate(page));
  window->end_web_process();
  EXPECT_EQ(last_operation(), "web_process_reload");
  EXPECT_TRUE(window->error_page().empty());
}

TEST(WebProcessErrorPage, OffersOnlyPagesAgainAndEscapesTheirAddress) {
  struct Case {
    const char* url;
    const char* link;  // the href written, or none
  } cases[] = {
      {"pelora-app://localhost/auth", "href=\"pelora-app://localhost/auth\""},
      {"https://example.com/?a=1&b=\"><script>", "href=\"https://example.com/?a=1&amp;b=&quot;&gt;&lt;script&gt;\""},
      {"javascript:alert(1)", nullptr},
      {"data:text/html,<b>x</b>", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto html = host::web_process_error_page(c.url);
    EXPECT_EQ(html.find("<script>"), std::string::npos) << c.url;
    if (c.link) EXPECT_NE(html.find(c.link), std::string::npos) << html;
    else EXPECT_EQ(html.find("href="), std::string::npos) << html;
  }
}

TEST_F(SimApp, WindowOperationsOffTheMainThreadAreRefused) {
  auto window = app->handle().get_window("main");
  host::Result<void> result;
  std::thread other([&] { result = window->show(); });
  other.join();
  EXPECT_FALSE(result.ok());
}

// The simulated page keeps shared buffers as the real one does: a post fails, with the real
// backend's text, while the page holds every buffer of the post's kind, and one kind never takes
// another's buffers.
TEST_F(SimApp, SharedBuffersHaveThePagesSlotsPerKind) {
  auto window = app->handle().get_window("main");
  std::vector<std::string> outcomes;
  auto post = [&](const std::string& header) {
    window->post_shared_buffer(host::Bytes(16, 1), header, [&](host::Result<void> posted) {
      outcomes.push_back(posted.ok() ? "ok" : posted.message());
    });
    return outcomes.back();
  };
  const std::string video = R"({"kind":"pelora.desktop-capture.video-frame","sequence":1})";
  const std::string audio = R"({"kind":"pelora.desktop-capture.audio-frame","sequence":1})";

  for (int i = 0; i < 5; ++i) EXPECT_EQ(post(video), "ok") << "the page releases each buffer it gets by default";
  main()->hold_shared_buffers(true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post(video), "ok");
  EXPECT_EQ(post(video),
            R"(shared_buffer_create_failed:the page still holds all 3 shared buffers of kind "pelora.desktop-capture.video-frame")");
  EXPECT_EQ(post(audio), "ok");
  EXPECT_EQ(main()->held_shared_buffers("pelora.desktop-capture.video-frame"), 3u);

  auto posts = main()->shared_buffers();
  ASSERT_EQ(posts.size(), 9u) << "a refused post is not recorded";
  EXPECT_TRUE(main()->release_shared_buffer(posts[6].id));
  EXPECT_FALSE(main()->release_shared_buffer(posts[6].id)) << "a buffer is given back once";
  EXPECT_FALSE(main()->release_shared_buffer(posts[0].id)) << "the page gave that one back long ago";
  EXPECT_EQ(post(video), "ok");

  struct Case {
    std::string header;
    std::string outcome;
  } failures[] = {
      {"{not json", "shared_buffer_post_failed:the header is not a JSON object"},
      {"[1]", "shared_buffer_post_failed:the header is not a JSON object"},
  };
  for (const auto& c : failures) EXPECT_EQ(post(c.header), c.outcome) << c.header;
  main()->fail("post_shared_buffer");
  EXPECT_EQ(post(audio), "shared_buffer_post_failed:the simulated page refused the post");
  EXPECT_TRUE(main()->request_close());
  EXPECT_EQ(post(audio), "shared_buffer_dispatch_timeout:window not found") << "a post to no window is dropped";
}

}  // namespace
