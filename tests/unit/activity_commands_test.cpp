// The two activity commands as a page calls them, on the simulated desktop and system.
#include <gtest/gtest.h>

#include "lib/activity_icon.hpp"
#include "support/sim_program.hpp"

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

}  // namespace
