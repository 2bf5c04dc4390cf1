// The command channel with the program's compiled context on the simulated desktop: every call
// passes the permission authority before it reaches a plugin or the program's handler.
#include <gtest/gtest.h>

#include "host/app.hpp"
#include "host/plugins/plugins.hpp"
#include "host/sim/sim_backend.hpp"
#include "platform/sim/sim_services.hpp"
#include "host/version.hpp"
#include "pelora/build_settings.hpp"
#include "pelora/config/app_context.hpp"
#include "support/sim_program.hpp"

namespace {

// Stands for a plugin the framework serves: answers every command it is given and records it.
class RecordingPlugin final : public host::Plugin {
 public:
  RecordingPlugin(std::string name, std::vector<std::string>& reached) : name_(std::move(name)), reached_(reached) {}
  std::string name() const override { return name_; }
  bool invoke(const std::string& command, host::Invoke& call) override {
    reached_.push_back(name_ + "|" + command);
    call.resolve(nullptr);
    return true;
  }

 private:
  std::string name_;
  std::vector<std::string>& reached_;
};

const std::string screen_share = "screen-share-6f1c7a52-9d0e-4c1b-8a55-2b1e4d5f9a10";

struct CompiledChannel : ::testing::Test {
  std::shared_ptr<host::sim::SimBackend> backend = std::make_shared<host::sim::SimBackend>();
  platform::sim::SimServices system{"/tmp/unused"};
  std::shared_ptr<platform::sim::SimOpener> opener = system.opener;
  std::optional<host::App> app;
  std::vector<std::string> reached;  // plugin commands and own commands that got through

  void SetUp() override {
    host::AppBuilder builder;
    builder.plugin(std::make_unique<RecordingPlugin>("process", reached));
    builder.plugin(host::plugins::opener());
    builder.invoke_handler([this](host::Invoke& call) {
      if (call.command() != "quit_app" && call.command() != "continue_without_startup_update") return false;
      reached.push_back(call.command());
      call.resolve(nullptr);
      return true;
    });
    builder.setup([](host::AppHandle& handle) -> host::Result<void> {
      for (const auto& label : {std::string("main"), std::string("updater"), screen_share, std::string("Main"),
                                std::string("main2")}) {
        auto window = host::WindowBuilder(handle, label, host::WebviewUrl::app("/")).build();
        if (!window) return window.error();
      }
      return {};
    });
    host::Environment environment{backend, std::make_shared<host::FakeClock>(), system.services()};
    auto built = builder.build(pelora::config::generate_app_context(pelora::config::embedded_assets()), environment);
    ASSERT_TRUE(built.ok());
    app.emplace(std::move(*built));
    ASSERT_TRUE(app->start().ok());
  }

  std::shared_ptr<host::sim::PageAnswer> invoke(const std::string& window, const std::string& command,
                                                host::Json args = host::Json::object()) {
    return backend->window(window)->invoke(command, std::move(args));
  }
};

TEST_F(CompiledChannel, EachWindowGetsWhatTheTablesGrant) {
  struct Case {
    std::string window, command;
    std::optional<std::string> error;  // none: served
  } cases[] = {
      {"main", "plugin:window|show", std::nullopt},
      {"main", "plugin:window|set_focus", std::nullopt},
      {"main", "plugin:window|minimize", "Command plugin:window|minimize not allowed by ACL"},
      {"main", "plugin:process|restart", std::nullopt},
      {"main", "plugin:process|exit", "Command plugin:process|exit not allowed by ACL"},
      {"main", "plugin:nobody|thing", "Command plugin:nobody|thing not allowed by ACL"},
      // Granted, but no registered plugin serves it.
      {"main", "plugin:updater|check", "Command check not found"},
      {"main", "plugin:app|app_hide", "Command plugin:app|app_hide not allowed by ACL"},
      {"updater", "plugin:app|version", "Command plugin:app|version not allowed by ACL"},
      {"updater", "plugin:window|show", "Command plugin:window|show not allowed by ACL"},
      {screen_share, "plugin:window|show", "Command plugin:window|show not allowed by ACL"},
      {"Main", "plugin:window|show", "Command plugin:window|show not allowed by ACL"},
      {"main2", "plugin:window|show", "Command plugin:window|show not allowed by ACL"},
      // The program's own commands, from every window's local page.
      {"main", "quit_app", std::nullopt},
      {"updater", "continue_without_startup_update", std::nullopt},
      {screen_share, "quit_app", std::nullopt},
      {"main", "no_such_command", "Command no_such_command not found"},
      {"updater", "no_such_command", "Command no_such_command not found"},
      // Channels need no command of their own, so this one is refused like any other.
      {"updater", "plugin:__PELORA_CHANNEL__|fetch", "Command plugin:__PELORA_CHANNEL__|fetch not allowed by ACL"},
  };
  for (const auto& c : cases) {
    reached.clear();
    auto answer = invoke(c.window, c.command);
    ASSERT_TRUE(answer->done()) << c.command;
    SCOPED_TRACE(c.command + " from " + c.window);
    EXPECT_EQ(answer->ok(), !c.error);
    if (c.error) {
      EXPECT_EQ(answer->value(), *c.error);
      if (c.error->ends_with("not allowed by ACL")) {
        EXPECT_TRUE(reached.empty());
      }
    } else if (!c.command.starts_with("plugin:window|")) {  // the framework's own window module serves those
      ASSERT_EQ(reached.size(), 1u);
    }
  }
}

TEST_F(CompiledChannel, RemotePagesReachNothing) {
  for (const std::string url : {"https://evil.example/", "pelora-app://localhost.evil.example/", "pelora-app://localhost:81/",
                                "http://localhost/", "about:blank", ""}) {
    for (const std::string command : {"quit_app", "plugin:window|show", "plugin:app|version", "no_such_command"}) {
      auto answer = backend->window("main")->invoke_from(url, command, host::Json::object());
      ASSERT_TRUE(answer->done());
      EXPECT_EQ(answer->value(), "Command " + command + " not allowed by ACL") << url;
    }
  }
  EXPECT_TRUE(reached.empty());
  EXPECT_TRUE(opener->opened().empty());
}

TEST_F(CompiledChannel, TheAppModuleAnswersFromTheContext) {
  struct Case {
    std::string command;
    host::Json value;
  } cases[] = {
      {"name", "Pelora"},
      {"version", "0.16.1"},
      {"identifier", pelora::build::identifier},
      {"framework_version", host::framework_version},
      {"bundle_type", nullptr},
      {"supports_multiple_windows", true},
      {"register_listener", nullptr},
      {"remove_listener", nullptr},
  };
  for (const auto& c : cases) {
    auto answer = invoke("main", "plugin:app|" + c.command);
    ASSERT_TRUE(answer->done()) << c.command;
    EXPECT_TRUE(answer->ok()) << c.command << ": " << answer->value();
    EXPECT_EQ(answer->value(), c.value) << c.command;
  }
}

TEST_F(CompiledChannel, OpenUrlOpensOnlyWhatTheScopeAllows) {
  struct Case {
    std::string url;
    bool opens;
  } cases[] = {
      {"https://pelora.app/app", true},  {"http://example.com/", true},  {"mailto:a@example.com", true},
      {"tel:+100", true},                {"file:///etc/passwd", false},  {"ftp://example.com/", false},
      {"HTTPS://example.com/", false},   {"javascript:void(0)", false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto answer = invoke("main", "plugin:opener|open_url", {{"url", c.url}});
    ASSERT_TRUE(answer->done());
    EXPECT_EQ(answer->ok(), c.opens) << c.url;
    if (c.opens) {
      EXPECT_EQ(answer->value(), nullptr);
      expected.push_back(c.url);
    } else {
      EXPECT_EQ(answer->value(), "Not allowed to open url " + c.url);
    }
  }
  EXPECT_EQ(opener->opened(), expected);

  // Another window's click handler gets no further than the tables.
  auto elsewhere = invoke("updater", "plugin:opener|open_url", {{"url", "https://pelora.app/"}});
  EXPECT_EQ(elsewhere->value(), "Command plugin:opener|open_url not allowed by ACL");
  auto with_app = invoke("main", "plugin:opener|open_url", {{"url", "https://pelora.app/"}, {"with", "firefox"}});
  EXPECT_EQ(with_app->value(), "Not allowed to open url https://pelora.app/");
  EXPECT_EQ(opener->opened(), expected);
}

TEST_F(CompiledChannel, OpenUrlArgumentAndDesktopFailuresReachThePage) {
  auto missing = invoke("main", "plugin:opener|open_url");
  EXPECT_FALSE(missing->ok());
  EXPECT_TRUE(missing->value().get<std::string>().starts_with("invalid args `url`")) << missing->value();
  opener->fail_with("no handler for https");
  auto failed = invoke("main", "plugin:opener|open_url", {{"url", "https://pelora.app/"}});
  EXPECT_EQ(failed->value(), "no handler for https");
  auto misnamed = invoke("main", "plugin:opener|reveal_item_in_dir", {{"path", "/tmp"}});
  EXPECT_TRUE(misnamed->value().get<std::string>().starts_with("invalid args `paths`")) << misnamed->value();
}

// The whole program as start-up assembles it.
TEST(CompiledProgram, TheUpdaterPageReachesOwnCommandsButNoPluginAndRemotePagesNothing) {
  pelora::testing::SimProgram program;
  ASSERT_TRUE(program.start().ok()) << program.errors;
  auto updater = program.backend->window("updater");
  ASSERT_TRUE(updater);
  EXPECT_EQ(updater->invoke("plugin:app|version")->value(), "Command plugin:app|version not allowed by ACL");
  EXPECT_TRUE(updater->invoke("continue_without_startup_update")->ok());
  auto remote = updater->invoke_from("https://evil.example/", "quit_app", host::Json::object());
  EXPECT_EQ(remote->value(), "Command quit_app not allowed by ACL");
  EXPECT_FALSE(program.backend->exit_code());
}

}  // namespace
