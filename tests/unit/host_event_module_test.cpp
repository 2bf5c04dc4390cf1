// The "event" core module as pages call it.
#include <gtest/gtest.h>

#include "host/app.hpp"
#include "host/sim/sim_backend.hpp"
#include "platform/sim/sim_services.hpp"

namespace {

struct EventModule : ::testing::Test {
  std::shared_ptr<host::sim::SimBackend> backend = std::make_shared<host::sim::SimBackend>();
  std::optional<host::App> app;

  void SetUp() override {
    host::AppBuilder builder;
    builder.setup([](host::AppHandle& handle) -> host::Result<void> {
      for (const char* label : {"main", "updater"}) {
        auto window = host::WindowBuilder(handle, label, host::WebviewUrl::app("/index.html")).build();
        if (!window) return window.error();
      }
      return {};
    });
    host::Environment environment{backend, std::make_shared<host::FakeClock>(),
                                  platform::sim::SimServices("/tmp/unused").services()};
    auto built = builder.build(host::AppContext{}, environment);
    ASSERT_TRUE(built.ok());
    app.emplace(std::move(*built));
    ASSERT_TRUE(app->start().ok());
  }
  std::shared_ptr<host::sim::SimWindow> window(const std::string& label) { return backend->window(label); }
};

TEST_F(EventModule, ListenAnswersDistinctIdsAndUnlistenSucceeds) {
  auto first = window("main")->invoke("plugin:event|listen", {{"event", "pelora://download-state"}});
  auto second = window("main")->invoke("plugin:event|listen", {{"event", "deep-link://new-url"}, {"target", "main"}});
  ASSERT_TRUE(first->ok());
  ASSERT_TRUE(second->ok());
  EXPECT_TRUE(first->value().is_number_unsigned());
  EXPECT_NE(first->value(), second->value());
  auto removed = window("main")->invoke("plugin:event|unlisten", {{"event", "deep-link://new-url"}, {"eventId", second->value()}});
  EXPECT_TRUE(removed->ok());
}

TEST_F(EventModule, EmitReachesEveryPageAndNativeListeners) {
  host::Json heard;
  app->handle().listen("page-said", [&](const host::Json& payload) { heard = payload; });
  auto emitted = window("main")->invoke("plugin:event|emit", {{"event", "page-said"}, {"payload", {{"n", 1}}}});
  ASSERT_TRUE(emitted->ok()) << emitted->value();
  EXPECT_EQ(heard, (host::Json{{"n", 1}}));
  auto script = host::event_dispatch_script("page-said", {{"n", 1}});
  for (const char* label : {"main", "updater"}) {
    auto scripts = window(label)->scripts();
    EXPECT_NE(std::find(scripts.begin(), scripts.end(), script), scripts.end()) << label;
  }
}

TEST_F(EventModule, EmitToReachesOnlyItsTarget) {
  for (const host::Json& target : {host::Json("updater"), host::Json{{"kind", "WebviewWindow"}, {"label", "updater"}}}) {
    auto emitted = window("main")->invoke("plugin:event|emit_to", {{"target", target}, {"event", "only-you"}});
    ASSERT_TRUE(emitted->ok()) << emitted->value();
  }
  auto script = host::event_dispatch_script("only-you", nullptr);
  auto updater = window("updater")->scripts();
  EXPECT_EQ(std::count(updater.begin(), updater.end(), script), 2);
  auto main = window("main")->scripts();
  EXPECT_EQ(std::count(main.begin(), main.end(), script), 0);
}

TEST_F(EventModule, BadArgumentsAreRefused) {
  struct Case {
    std::string command;
    host::Json args;
  };
  const Case cases[] = {
      {"plugin:event|listen", host::Json::object()},
      {"plugin:event|listen", {{"event", ""}}},
      {"plugin:event|emit", {{"event", "bad name"}}},
      {"plugin:event|emit", {{"event", "x\");alert(1);//"}}},
      {"plugin:event|emit_to", {{"event", "ok"}}},
      {"plugin:event|emit_to", {{"event", "ok"}, {"target", 5}}},
      {"plugin:event|emit_to", {{"event", "ok"}, {"target", "nobody"}}},
      {"plugin:event|nothing", host::Json::object()},
  };
  for (const auto& c : cases) {
    auto answer = window("main")->invoke(c.command, c.args);
    ASSERT_TRUE(answer->done()) << c.command << " " << c.args;
    EXPECT_FALSE(answer->ok()) << c.command << " " << c.args;
    EXPECT_TRUE(answer->value().is_string());
  }
}

}  // namespace
