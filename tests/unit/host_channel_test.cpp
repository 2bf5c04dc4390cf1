// Channels from native code to the page that passed them, on the simulated desktop: order, the
// calling window only, and what happens to messages once that window or its document is gone.
#include <gtest/gtest.h>

#include "host/app.hpp"
#include "host/channel.hpp"
#include "host/sim/sim_backend.hpp"
#include "platform/sim/sim_services.hpp"

namespace {

using host::Json;

// "plugin:probe|stream" {onEvent, count}: sends `count` messages on the channel from a worker
// thread, then answers whether it was given a channel.
class ProbePlugin final : public host::Plugin {
 public:
  std::string name() const override { return "probe"; }
  bool invoke(const std::string& command, host::Invoke& call) override {
    if (command != "stream") return false;
    auto channel = call.channel("onEvent");
    if (!channel) {
      call.reject(channel.message());
      return true;
    }
    auto count = call.optional_arg<int>("count");
    (void)call.app().runtime().spawn_blocking([call, channel = *channel, count = count.value_or(0).value_or(0)] {
      for (int n = 0; n < count; ++n)
        if (channel) channel->send(Json{{"n", n}});
      call.resolve(channel.has_value());
    });
    return true;
  }
};

Json channel_arg(std::uint64_t id) {
  Json value = Json::object();
  value["__channel"] = id;
  return value;
}

struct Channels : ::testing::Test {
  std::shared_ptr<host::sim::SimBackend> backend = std::make_shared<host::sim::SimBackend>();
  std::optional<host::App> app;

  void SetUp() override {
    host::AppBuilder builder;
    builder.plugin(std::make_unique<ProbePlugin>());
    builder.setup([](host::AppHandle& handle) -> host::Result<void> {
      for (const char* label : {"main", "other"}) {
        auto window = host::WindowBuilder(handle, label, host::WebviewUrl::app("/index.html")).build();
        if (!window) return window.error();
      }
      return {};
    });
    host::Environment environment{backend, std::make_shared<host::FakeClock>(),
                                  platform::sim::SimServices("/tmp/unused").services()};
    auto built = builder.build(host::AppContext{}, environment);
    ASSERT_TRUE(built.ok()) << built.message();
    app.emplace(std::move(*built));
    ASSERT_TRUE(app->start().ok());
  }

  // The channel messages a window's page was handed, in order.
  static std::vector<Json> received(const host::sim::SimWindow& window, std::uint64_t id) {
    const std::string prefix = "window.__PELORA_IPC__?.dispatchChannel?.(" + std::to_string(id) + ",";
    std::vector<Json> out;
    for (const auto& script : window.scripts())
      if (script.starts_with(prefix)) out.push_back(Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2)));
    return out;
  }
  static std::size_t channel_scripts(const host::sim::SimWindow& window) {
    std::size_t n = 0;
    for (const auto& script : window.scripts()) n += script.starts_with("window.__PELORA_IPC__?.dispatchChannel?.(");
    return n;
  }

  std::shared_ptr<host::sim::PageAnswer> stream(const std::string& label, Json channel, int count) {
    auto answer = backend->window(label)->invoke("plugin:probe|stream", {{"onEvent", channel}, {"count", count}});
    EXPECT_TRUE(answer->wait()) << "no answer";
    return answer;
  }
};

TEST_F(Channels, MessagesReachTheCallingWindowInTheOrderSent) {
  auto main = backend->window("main");
  auto other = backend->window("other");
  auto answer = stream("main", channel_arg(7), 200);
  ASSERT_TRUE(answer->ok()) << answer->value();
  EXPECT_EQ(answer->value(), true);
  ASSERT_TRUE(backend->pump_until([&] { return received(*main, 7).size() == 200; }));
  auto messages = received(*main, 7);
  for (int n = 0; n < 200; ++n) EXPECT_EQ(messages[n], (Json{{"n", n}}));
  EXPECT_EQ(channel_scripts(*other), 0u) << "another window heard the channel";
  EXPECT_EQ(host::channel_dispatch_script(7, {{"n", 0}}), "window.__PELORA_IPC__?.dispatchChannel?.(7,{\"n\":0});");
}

TEST_F(Channels, ArgumentsThatAreNoChannelAreRefused) {
  auto none = stream("main", nullptr, 1);
  ASSERT_TRUE(none->ok()) << none->value();
  EXPECT_EQ(none->value(), false);
  const char* wrong[] = {"5", R"("7")", "{}", "[7]", R"({"__channel": -1})", R"({"__channel": 1.5})",
                         R"({"__channel": "1"})", R"({"__channel": 1, "extra": 2})"};
  for (const char* text : wrong) {
    SCOPED_TRACE(text);
    auto value = Json::parse(text);
    auto answer = stream("main", value, 1);
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->value(), "invalid args `onEvent` for command `plugin:probe|stream`: expected a channel ({\"__channel\": id})");
  }
}

TEST_F(Channels, AGoneWindowOrANewDocumentDropsTheMessages) {
  auto main = backend->window("main");
  // Sent while the page was still there; the page reloads before they are delivered.
  ASSERT_TRUE(stream("main", channel_arg(1), 3)->ok());
  main->start_load();
  main->finish_load();
  backend->pump();
  EXPECT_TRUE(received(*main, 1).empty()) << "the new document got the old one's messages";

  // The new document's own channel works.
  ASSERT_TRUE(stream("main", channel_arg(1), 2)->ok());
  ASSERT_TRUE(backend->pump_until([&] { return received(*main, 1).size() == 2; }));

  // The window closes with messages on their way.
  auto other = backend->window("other");
  ASSERT_TRUE(stream("other", channel_arg(2), 3)->ok());
  ASSERT_TRUE(other->request_close());
  backend->pump();
  EXPECT_EQ(channel_scripts(*other), 0u);

  // A window made again under the same label is not the one that was handed the channel.
  ASSERT_TRUE(stream("main", channel_arg(3), 2)->ok());
  ASSERT_TRUE(main->request_close());
  ASSERT_TRUE(host::WindowBuilder(app->handle(), "main", host::WebviewUrl::app("/index.html")).build().ok());
  backend->pump();
  EXPECT_EQ(channel_scripts(*backend->window("main")), 0u);
}

}  // namespace
