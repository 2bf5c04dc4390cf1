// The two activity commands as a page calls them, on the simulated desktop and system.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/activity_icon.hpp"
#include "lib/steam_library.hpp"
#include "support/sim_program.hpp"
#include "support/steam_fixture.hpp"

namespace {

struct ActivityCommands : ::testing::Test {
  pelora::testing::SimProgram program;
  std::shared_ptr<host::sim::SimWindow> updater;

  void SetUp() override {
    ASSERT_TRUE(program.start().ok()) << program.errors;
    updater = program.backend->window("updater");
    ASSERT_TRUE(updater);
    const auto started = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'500));
    program.system.processes->set({{31, "  second.exe ", "/opt/second", started}, {30, "first.exe", std::nullopt, started}});
  }

  host::Json answered(const std::string& command, host::Json args, bool ok = true) {
    auto answer = updater->invoke(command, std::move(args));
    EXPECT_TRUE(answer->wait()) << command;
    EXPECT_EQ(answer->ok(), ok) << answer->value().dump();
    return answer->value();
  }
};

TEST_F(ActivityCommands, ListTheProcesses) {
  auto listed = answered("list_activity_processes", host::Json::object());
  EXPECT_EQ(listed, host::Json::parse(R"([{"pid":30,"executableName":"first.exe","startedAtUnixSeconds":1700000500},
                                          {"pid":31,"executableName":"second.exe","startedAtUnixSeconds":1700000500}])"));
  program.system.processes->fail_snapshot(true);
  EXPECT_EQ(answered("list_activity_processes", host::Json::object()), host::Json::array());
}

TEST_F(ActivityCommands, FetchAnIcon) {
  program.system.icons->set_file_icon("/opt/second", platform::IconPixels{1, 1, {9, 8, 7, 255}});
  auto icon = answered("extract_activity_process_icon", {{"pid", 31}, {"processStartedAtUnixSeconds", 1'700'000'500}});
  EXPECT_EQ(icon["width"], 128);
  EXPECT_EQ(icon["height"], 128);
  EXPECT_EQ(icon["contentHash"].get<std::string>().size(), 64u);
  EXPECT_FALSE(icon["pngBase64"].get<std::string>().empty());
  // Asked again, as every scan of the page does: answered from what the first call made.
  const auto extractions = program.system.icons->file_icon_requests().size();
  EXPECT_EQ(answered("extract_activity_process_icon", {{"pid", 31}, {"processStartedAtUnixSeconds", 1'700'000'500}}),
            icon);
  EXPECT_EQ(program.system.icons->file_icon_requests().size(), extractions);

  EXPECT_EQ(answered("extract_activity_process_icon", {{"pid", 31}, {"processStartedAtUnixSeconds", 1'700'000'501}}, false),
            "process identity changed");
  EXPECT_EQ(answered("extract_activity_process_icon", {{"pid", 30}, {"processStartedAtUnixSeconds", 1'700'000'500}}, false),
            "process path is unavailable");
  // Arguments are read strictly before any work.
  answered("extract_activity_process_icon", {{"pid", -1}, {"processStartedAtUnixSeconds", 1}}, false);
  answered("extract_activity_process_icon", {{"pid", 31}}, false);
}

// Object.keys of an answer as the page parses its text: a page's parser keeps the text's order.
std::vector<std::string> page_keys(const host::OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(ActivityCommands, RecordsReachThePageWithTheirKeysInTheirTablesOrder) {
  using Keys = std::vector<std::string>;
  // A game of a Steam library where the system keeps its programs.
  pelora::testing::TemporaryFolder steam;
  pelora::testing::make_library(steam.path / "Steam",
                                {{"appmanifest_570.acf", pelora::testing::manifest("570", "Dota 2", "dota 2 beta")}});
  ASSERT_EQ(::setenv("ProgramFiles", steam.path.c_str(), 1), 0);
  const auto game = steam.path / "Steam" / "steamapps" / "common" / "dota 2 beta" / "dota2.exe";
  const auto started = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'500));
  program.system.processes->set({{40, "dota2.exe", game, started}, {41, "plain.exe", "/opt/plain", started}});
  program.system.icons->set_file_icon("/opt/plain", platform::IconPixels{1, 1, {9, 8, 7, 255}});
  // Whatever an earlier walk of this process found of Steam is due for a new look.
  program.clock->advance(std::chrono::seconds(pelora::STEAM_SCAN_INTERVAL_SECS));

  auto page_answer = [&](const std::string& command, host::Json args) {
    auto answer = updater->invoke(command, std::move(args));
    EXPECT_TRUE(answer->wait()) << command;
    EXPECT_TRUE(answer->ok()) << answer->text();
    return host::OrderedJson::parse(answer->text(), nullptr, false);
  };
  auto listed = page_answer("list_activity_processes", host::Json::object());
  ::unsetenv("ProgramFiles");
  ASSERT_TRUE(listed.is_array() && listed.size() == 2) << listed.dump();
  EXPECT_EQ(page_keys(listed[0]), (Keys{"pid", "executableName", "startedAtUnixSeconds", "detectedGame"}));
  EXPECT_EQ(page_keys(listed[0]["detectedGame"]), (Keys{"applicationId", "displayName", "iconKey"}));
  EXPECT_EQ(page_keys(listed[1]), (Keys{"pid", "executableName", "startedAtUnixSeconds"}));

  auto icon = page_answer("extract_activity_process_icon", {{"pid", 41}, {"processStartedAtUnixSeconds", 1'700'000'500}});
  EXPECT_EQ(page_keys(icon), (Keys{"pngBase64", "contentHash", "width", "height"}));
}

}  // namespace
