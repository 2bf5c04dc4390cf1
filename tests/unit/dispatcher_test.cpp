// The program's command handler on the simulated desktop: which names it takes, where each
// command runs, and the three commands it serves itself.
#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <thread>

#include "lib/dispatcher.hpp"
#include "lib/startup_update_skip.hpp"
#include "lib/windows.hpp"
#include "support/sim_program.hpp"

namespace {

using host::sim::PageAnswer;
using host::sim::SimWindow;

struct Dispatcher : ::testing::Test {
  pelora::testing::SimProgram program;
  host::AppHandle handle;
  std::shared_ptr<SimWindow> main;
  std::shared_ptr<SimWindow> updater;

  void SetUp() override {
    ASSERT_TRUE(program.start().ok()) << program.errors;
    handle = program.handle();
    updater = program.backend->window("updater");
  }

  void create_main() {
    ASSERT_TRUE(pelora::create_main_window(handle).ok());
    main = program.backend->window("main");
  }

  // A call handed straight to the handler, as the framework hands it over.
  bool handled(const std::string& name, std::shared_ptr<PageAnswer> answer = std::make_shared<PageAnswer>()) {
    host::Invoke call(name, host::Json::object(), {}, *handle.get_window("updater"),
                      [answer](bool ok, const host::CallAnswer& value) { answer->set(ok, value); });
    return pelora::invoke_handler(call);
  }
};

const char* const own_commands[] = {
    "quit_app",
    "show_main",
    "continue_without_startup_update",
    "desktop_share_file",
    "list_activity_processes",
    "extract_activity_process_icon",
    "desktop_capture_capabilities",
    "desktop_capture_list_sources",
    "desktop_capture_start",
    "desktop_capture_preview",
    "desktop_capture_stop",
    "desktop_capture_next_frame",
    "desktop_capture_next_audio",
};

TEST_F(Dispatcher, TakesExactlyTheThirteenNames) {
  for (const char* name : own_commands) {
    auto answer = std::make_shared<PageAnswer>();
    EXPECT_TRUE(handled(name, answer)) << name;
    EXPECT_TRUE(answer->wait()) << name;  // handled means answered by the command, now or later
  }
  const std::string near_misses[] = {
      "Quit_app",
      "QUIT_APP",
      "quit_app ",
      " quit_app",
      "quit_app\n",
      std::string("quit_app\0", 9),
      "quit_ap",
      "quit_appp",                       // a 9-byte name that is not show_main
      "show_mainn",                      // no command is 10 bytes long
      "list_activity_processeS",         // 23 bytes: neither candidate
      "desktop_capture_previeW",
      "desktop_capture_next_framE",      // 26 bytes
      "desktop_capture_list_sourcez",    // 28 bytes
      "desktop_capture_",
      "desktop_capture_startx",
      "continue_without_startup_updatE",
      "continue_without_startup_update_",
      "",
      "q",
      std::string(64, 'a'),
      "plugin:quit_app",
  };
  for (const auto& name : near_misses) EXPECT_FALSE(handled(name)) << '"' << name << '"';
}

TEST_F(Dispatcher, UnknownNamesAreLeftToTheFrameworkAndPluginCommandsNeverArrive) {
  create_main();
  for (const char* name : {"Quit_app", "quit_app ", "show_main\t", "desktop_capture_begin"}) {
    auto answer = main->invoke(name);
    ASSERT_TRUE(answer->done());
    EXPECT_FALSE(answer->ok());
    EXPECT_EQ(answer->value(), std::string("Command ") + name + " not found");
  }
  for (const char* name : {"plugin:app|quit_app", "plugin:quit_app"}) {
    auto answer = main->invoke(name);
    ASSERT_TRUE(answer->done());
    EXPECT_FALSE(answer->ok()) << name;
  }
  EXPECT_FALSE(program.backend->exit_code());
}

TEST_F(Dispatcher, SynchronousCommandsAnswerOnTheMainThreadTheOthersOnAWorker) {
  create_main();
  const std::set<std::string> synchronous{"quit_app",
                                          "show_main",
                                          "continue_without_startup_update",
                                          "desktop_capture_capabilities",
                                          "desktop_capture_list_sources",
                                          "desktop_capture_start"};
  const auto main_thread = std::this_thread::get_id();
  for (const char* name : own_commands) {
    SCOPED_TRACE(name);
    auto answer = std::string(name) == "desktop_share_file" ? main->invoke_raw(name, {1, 2, 3}) : main->invoke(name);
    if (synchronous.count(name)) {
      ASSERT_TRUE(answer->done());
      EXPECT_EQ(answer->answered_on(), main_thread);
    } else {
      ASSERT_TRUE(answer->wait());
      EXPECT_NE(answer->answered_on(), main_thread);
    }
  }
}

TEST_F(Dispatcher, QuitAppEndsTheProgramWhicheverWindowAsks) {
  auto answer = updater->invoke("quit_app");
  ASSERT_TRUE(answer->done());
  EXPECT_TRUE(answer->ok());
  EXPECT_EQ(answer->value(), nullptr);
  EXPECT_EQ(program.backend->exit_code(), 0);
}

TEST_F(Dispatcher, ShowMainWithoutAMainWindowAnswersNullAndShowsNothing) {
  auto answer = updater->invoke("show_main");
  ASSERT_TRUE(answer->done());
  EXPECT_TRUE(answer->ok());
  EXPECT_EQ(answer->value(), nullptr);
  EXPECT_EQ(program.backend->created_labels(), std::vector<std::string>{"updater"});
  EXPECT_FALSE(updater->visible());

  create_main();
  (void)main->minimize();
  EXPECT_TRUE(updater->invoke("show_main")->ok());
  EXPECT_TRUE(main->visible());
  EXPECT_FALSE(main->minimized());
  EXPECT_TRUE(main->focused());
}

TEST_F(Dispatcher, ContinueWithoutStartupUpdateSetsTheFlagAndAnswersNullEachTime) {
  auto skip = handle.state<pelora::StartupUpdateSkip>();
  ASSERT_TRUE(skip);
  for (int call = 0; call < 2; ++call) {
    auto answer = updater->invoke("continue_without_startup_update");
    ASSERT_TRUE(answer->done());
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(answer->value(), nullptr);
    EXPECT_TRUE(skip->value.load());
  }
}

TEST_F(Dispatcher, CaptureCommandsReadTheirArgumentsBeforeRefusingEveryWindowButMain) {
  for (const char* name : own_commands) {
    if (!std::string_view(name).starts_with("desktop_capture_")) continue;
    auto answer = updater->invoke(name);  // no `input`: only commands that need none get as far as the caller check
    ASSERT_TRUE(answer->wait()) << name;
    EXPECT_FALSE(answer->ok()) << name;
    std::string_view command(name);
    if (command == "desktop_capture_capabilities" || command == "desktop_capture_list_sources")
      EXPECT_EQ(answer->value(), "desktop_capture_command_forbidden") << name;
    else
      EXPECT_EQ(answer->value(), std::string("invalid args `input` for command `") + name + "`: command " + name +
                                     " missing required key input")
          << name;
  }
}

TEST_F(Dispatcher, ArgumentsAreReadAsEachCommandDeclaresThem) {
  create_main();
  struct Case {
    const char* command;
    host::Json args;
    const char* expected;  // the answer's error text
  } cases[] = {
      {"desktop_capture_list_sources", {{"input", 1}},
       "invalid args `input` for command `desktop_capture_list_sources`: invalid type: integer `1`, expected struct "
       "DesktopCaptureListInput"},
      {"desktop_capture_start", host::Json::object(),
       "invalid args `input` for command `desktop_capture_start`: command desktop_capture_start missing required key "
       "input"},
      {"desktop_capture_preview", host::Json::object(),
       "invalid args `input` for command `desktop_capture_preview`: command desktop_capture_preview missing required "
       "key input"},
      {"extract_activity_process_icon", {{"pid", 42}},
       "invalid args `processStartedAtUnixSeconds` for command `extract_activity_process_icon`: command "
       "extract_activity_process_icon missing required key processStartedAtUnixSeconds"},
      {"extract_activity_process_icon", host::Json::object(),
       "invalid args `pid` for command `extract_activity_process_icon`: command extract_activity_process_icon missing "
       "required key pid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto answer = main->invoke(c.command, c.args);
    ASSERT_TRUE(answer->wait());
    EXPECT_FALSE(answer->ok());
    EXPECT_EQ(answer->value(), c.expected);
  }
  auto wrong_type = main->invoke("extract_activity_process_icon", {{"pid", "42"}, {"processStartedAtUnixSeconds", 1}});
  ASSERT_TRUE(wrong_type->wait());
  EXPECT_TRUE(wrong_type->value().get<std::string>().starts_with(
      "invalid args `pid` for command `extract_activity_process_icon`: "));
}

}  // namespace
