// The updater plugin's page commands, called as the page calls them, with a loopback update
// service, real signatures and a recording installer.
#include <gtest/gtest.h>

#include "support/http_test_server.hpp"
#include "support/minisign_keys.hpp"
#include "support/updater_test_app.hpp"

namespace {

using pelora::testing::HttpTestAnswer;
using pelora::testing::HttpTestServer;
using pelora::testing::MinisignKey;
using pelora::testing::UpdaterTestApp;
using pelora::testing::updater_config;

// Each test gets its own key pair, loopback server and signed release, so it can swap the server's
// answers without affecting the next test. Apps are locals of the test bodies and are therefore
// gone before TearDown deletes the key folder.
class UpdaterCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    // Tests within one process use the same path one after the other.
    folder_ = std::filesystem::temp_directory_path() / ("pelora-updater-commands-" + std::to_string(::getpid()));
    key_ = std::make_unique<MinisignKey>(folder_);
    server_.answer("/file", {200, installer_, {}});
    // The signature covers the exact bytes of installer_, so a test that serves other bytes at
    // /file gets a download that does not verify.
    release_ = host::Json{{"version", "0.17.0"},
                          {"notes", "Faster start"},
                          {"pub_date", "2025-02-01T08:00:00Z"},
                          {"url", server_.url("/file")},
                          {"signature", key_->signature(installer_)}};
    server_.answer("/release", {200, release_.dump(), {}});
  }
  void TearDown() override {
    // The error_code overload of remove_all reports a failure instead of throwing, so a folder
    // that cannot be removed does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::unique_ptr<UpdaterTestApp> make_app(const std::string& install_mode = "passive") {
    return std::make_unique<UpdaterTestApp>(updater_config(server_.url("/release"), key_->public_key(), install_mode));
  }

  // Calls a plugin command from the main window and waits for its answer.
  static std::shared_ptr<host::sim::PageAnswer> call(UpdaterTestApp& app, const std::string& command,
                                                     host::Json args = host::Json::object()) {
    // A caller that leaves out args sends an empty object, which is how a missing `rid` is tried
    // further down.
    auto answer = app.main()->invoke("plugin:updater|" + command, std::move(args));
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and so
    // cannot be used in a function that returns one.
    EXPECT_TRUE(answer->wait()) << command << " was not answered";
    return answer;
  }

  std::filesystem::path folder_;
  std::unique_ptr<MinisignKey> key_;
  HttpTestServer server_;
  std::string installer_ = std::string(20'000, 'i');
  host::Json release_;
};

TEST_F(UpdaterCommands, CheckThenDownloadAndInstall) {
  auto app = make_app();
  ASSERT_EQ(app->failure, "");
  auto checked = call(*app, "check");
  ASSERT_TRUE(checked->ok()) << checked->value();
  auto update = checked->value();
  EXPECT_EQ(update["currentVersion"], "0.16.1");
  EXPECT_EQ(update["version"], "0.17.0");
  EXPECT_EQ(update["date"], "2025-02-01T08:00:00Z");
  EXPECT_EQ(update["body"], "Faster start");
  // This number is all the page sends back to name the update in its later commands.
  ASSERT_TRUE(update["rid"].is_number_unsigned());

  auto installed = call(*app, "download_and_install", {{"rid", update["rid"]}});
  ASSERT_TRUE(installed->ok()) << installed->value();
  EXPECT_TRUE(installed->value().is_null());
  auto runs = app->installer->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].installer, host::Bytes(installer_.begin(), installer_.end()));
  EXPECT_EQ(runs[0].mode, platform::InstallMode::Passive);

  // The installed update is forgotten.
  auto again = call(*app, "install", {{"rid", update["rid"]}});
  // A successful install uses up the id, so the same `rid` that worked a moment ago is now
  // refused.
  EXPECT_FALSE(again->ok());
}

// What the page's channel `id` received in the main window, in order.
std::vector<host::Json> channel_messages(UpdaterTestApp& app, std::uint64_t id) {
  // The comma after the id is part of the prefix, so that looking for channel 4 does not also pick
  // up the scripts of channel 41.
  const std::string prefix = "window.__PELORA_IPC__?.dispatchChannel?.(" + std::to_string(id) + ",";
  std::vector<host::Json> out;
  // The message is what lies between the prefix and the script's last two characters, which close
  // the call; it must be a single JSON value to parse.
  for (const auto& script : app.main()->scripts())
    if (script.starts_with(prefix)) out.push_back(host::Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2)));
  return out;
}

// The page's progress channel hears Started with the size, each chunk, then Finished, in order,
// for both commands; a file without a stated size starts with a null length.
TEST_F(UpdaterCommands, DownloadProgressReachesThePagesChannel) {
  struct Case {
    std::string command;
    HttpTestAnswer::Kind kind;
  } cases[] = {{"download", HttpTestAnswer::Kind::Whole},
               {"download_and_install", HttpTestAnswer::Kind::Whole},
               {"download", HttpTestAnswer::Kind::NoLength}};
  // Raised before each use, so the three cases listen on channels 41, 42 and 43.
  std::uint64_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    server_.answer("/file", {200, installer_, {}, c.kind});
    auto app = make_app();
    auto rid = call(*app, "check")->value()["rid"];
    host::Json args = {{"rid", rid}};
    args["onEvent"] = host::Json::object({{"__channel", ++id}});
    auto done = call(*app, c.command, args);
    ASSERT_TRUE(done->ok()) << done->value();
    // The command's answer does not prove that the last channel message has reached the page, so
    // the backend is pumped until Finished is the newest one.
    ASSERT_TRUE(app->backend->pump_until([&] {
      auto messages = channel_messages(*app, id);
      return !messages.empty() && messages.back() == host::Json{{"event", "Finished"}};
    }));
    auto messages = channel_messages(*app, id);
    // Started, at least one Progress and Finished; fewer would let the loop below pass without
    // looking at a chunk.
    ASSERT_GE(messages.size(), 3u);
    host::Json length = c.kind == HttpTestAnswer::Kind::NoLength ? host::Json(nullptr) : host::Json(installer_.size());
    EXPECT_EQ(messages.front(), (host::Json{{"event", "Started"}, {"data", {{"contentLength", length}}}}));
    std::uint64_t sum = 0;
    // Skips the first and last message. Writing `i + 1 < size` avoids subtracting from an unsigned
    // size.
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
      ASSERT_EQ(messages[i]["event"], "Progress") << messages[i];
      sum += messages[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    // The chunk lengths must add up to the 20,000 bytes of installer_, which shows that none was
    // lost or reported twice.
    EXPECT_EQ(sum, installer_.size());
  }
  auto app = make_app();
  auto rid = call(*app, "check")->value()["rid"];
  // A plain string in place of the channel object makes the whole command fail; it does not just
  // run without progress.
  auto refused = call(*app, "download", {{"rid", rid}, {"onEvent", "progress"}});
  ASSERT_FALSE(refused->ok());
  EXPECT_NE(refused->value().get<std::string>().find("expected a channel"), std::string::npos) << refused->value();
}

TEST_F(UpdaterCommands, DownloadThenInstallInEachMode) {
  const std::pair<std::string, platform::InstallMode> modes[] = {
      {"passive", platform::InstallMode::Passive},
      {"basicUi", platform::InstallMode::BasicUi},
      {"quiet", platform::InstallMode::Quiet},
  };
  for (const auto& [name, mode] : modes) {
    SCOPED_TRACE(name);
    auto app = make_app(name);
    auto rid = call(*app, "check")->value()["rid"];
    // Installing too early is refused but leaves the id usable: the same `rid` is downloaded and
    // installed below.
    auto early = call(*app, "install", {{"rid", rid}});
    ASSERT_FALSE(early->ok());
    EXPECT_EQ(early->value(), "the update has not been downloaded yet");
    auto downloaded = call(*app, "download", {{"rid", rid}});
    ASSERT_TRUE(downloaded->ok()) << downloaded->value();
    EXPECT_TRUE(app->installer->runs().empty());
    auto installed = call(*app, "install", {{"rid", rid}});
    ASSERT_TRUE(installed->ok()) << installed->value();
    ASSERT_EQ(app->installer->runs().size(), 1u);
    EXPECT_EQ(app->installer->runs()[0].mode, mode);
  }
}

TEST_F(UpdaterCommands, NoUpdateAndFailuresReachThePage) {
  auto app = make_app();
  // Status 204 means there is no newer release. That is a success with a null value, unlike the
  // 503 below, which is an error.
  server_.answer("/release", {204, "", {}});
  auto none = call(*app, "check");
  ASSERT_TRUE(none->ok()) << none->value();
  EXPECT_TRUE(none->value().is_null());

  server_.answer("/release", {503, "", {}});
  auto failed = call(*app, "check");
  ASSERT_FALSE(failed->ok());
  EXPECT_EQ(failed->value(), host::updater::failure::server_status(503));

  // Neither check above produced an update, so this app knows no id at all.
  auto unknown = call(*app, "download_and_install", {{"rid", 42}});
  ASSERT_FALSE(unknown->ok());
  EXPECT_EQ(unknown->value(), "no update with the resource id 42 is known; check for updates again");

  auto missing = call(*app, "download");
  ASSERT_FALSE(missing->ok());
  EXPECT_NE(missing->value().get<std::string>().find("`rid`"), std::string::npos) << missing->value();

  // A file that does not verify is never handed to the installer.
  server_.answer("/release", {200, release_.dump(), {}});
  // The release still carries the signature made for installer_, so these other bytes fail
  // verification.
  server_.answer("/file", {200, "something else", {}});
  auto rid = call(*app, "check")->value()["rid"];
  auto bad = call(*app, "download_and_install", {{"rid", rid}});
  ASSERT_FALSE(bad->ok());
  EXPECT_EQ(bad->value(), host::updater::failure::bad_signature);
  EXPECT_TRUE(app->installer->runs().empty());

  // The failed verification did not forget the update, so the same `rid` can be tried again once
  // the right file is served.
  server_.answer("/file", {200, installer_, {}});
  // The page gets the fixed installer_failed text, not the reason given here.
  app->installer->fail_with("no space left on device");
  auto refused = call(*app, "download_and_install", {{"rid", rid}});
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->value(), host::updater::failure::installer_failed);
}

TEST_F(UpdaterCommands, UnknownCommandsAndPluginLookup) {
  auto app = make_app();
  // The error names the command without its "plugin:updater|" prefix.
  auto unknown = call(*app, "uninstall");
  ASSERT_FALSE(unknown->ok());
  EXPECT_EQ(unknown->value(), "Command uninstall not found");
  ASSERT_NE(app->plugin(), nullptr);
  EXPECT_EQ(app->plugin()->name(), "updater");

  // An app built without the updater plugin still starts, and the lookup then gives null, which
  // callers have to check for.
  host::AppBuilder builder;
  host::Environment environment{std::make_shared<host::sim::SimBackend>(), std::make_shared<host::FakeClock>(),
                                platform::sim::SimServices("/tmp/unused").services()};
  auto bare = builder.build(host::AppContext{}, environment);
  ASSERT_TRUE(bare.ok());
  ASSERT_TRUE(bare->start().ok());
  EXPECT_EQ(host::updater::find_updater_plugin(bare->handle()), nullptr);
}

}  // namespace
