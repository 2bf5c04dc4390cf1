// The tray icon: what it is built with, and what its menu and clicks do before and after the main
// window exists.
#include <gtest/gtest.h>

#include "lib/tray.hpp"
#include "lib/windows.hpp"
#include "support/log_capture.hpp"
#include "support/sim_program.hpp"

namespace {

using host::TrayIconEvent;
using Kind = TrayIconEvent::Kind;
using Button = TrayIconEvent::Button;
using State = TrayIconEvent::ButtonState;

struct Tray : ::testing::Test {
  pelora::testing::SimProgram program;
  std::shared_ptr<host::sim::SimTray> tray;

  void SetUp() override {
    ASSERT_TRUE(program.start().ok()) << program.errors;
    tray = program.backend->tray();
    ASSERT_TRUE(tray);
  }
  std::shared_ptr<host::sim::SimWindow> hidden_main() {
    auto app = program.handle();
    EXPECT_TRUE(pelora::create_main_window(app).ok());
    auto main = program.backend->window("main");
    (void)main->hide();
    (void)main->minimize();
    return main;
  }
  std::size_t update_checks(const host::sim::SimWindow& window) {
    std::size_t count = 0;
    for (const auto& script : window.scripts()) count += script.find(pelora::check_update_event) != std::string::npos;
    return count;
  }
};

TEST_F(Tray, IsBuiltAsTheTableSays) {
  const auto& spec = tray->spec();
  EXPECT_EQ(spec.id, "pelora");
  EXPECT_EQ(spec.tooltip, "Pelora");
  EXPECT_FALSE(spec.show_menu_on_left_click);
  ASSERT_TRUE(spec.icon);
  EXPECT_EQ(spec.icon->width, 32u);
  EXPECT_EQ(spec.icon->height, 32u);
  EXPECT_EQ(spec.icon->rgba.size(), 32u * 32u * 4u);
  ASSERT_EQ(spec.menu.size(), 3u);
  const std::pair<std::string, std::string> items[] = {
      {"show", "Show Pelora"}, {"check_updates", "Check for updates"}, {"quit", "Quit"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(spec.menu[i].id, items[i].first);
    EXPECT_EQ(spec.menu[i].text, items[i].second);
    EXPECT_TRUE(spec.menu[i].enabled);
  }
}

TEST_F(Tray, BeforeTheMainWindowOnlyQuitDoesAnything) {
  auto updater = program.backend->window("updater");
  ASSERT_TRUE(updater);
  tray->click_menu_item("show");
  tray->click_menu_item("check_updates");
  tray->icon_event({Kind::Click, Button::Left, State::Up});
  program.backend->pump();
  EXPECT_EQ(program.backend->window("main"), nullptr);
  EXPECT_EQ(update_checks(*updater), 0u);
  EXPECT_FALSE(program.backend->exit_code());
  tray->click_menu_item("quit");
  EXPECT_EQ(program.backend->exit_code(), 0);
}

TEST_F(Tray, OnlyALeftButtonReleaseBringsTheMainWindowBack) {
  auto main = hidden_main();
  const TrayIconEvent ignored[] = {
      {Kind::Click, Button::Left, State::Down},  {Kind::Click, Button::Right, State::Up},
      {Kind::Click, Button::Middle, State::Up},  {Kind::DoubleClick, Button::Left, State::Up},
      {Kind::Enter, Button::Left, State::Up},    {Kind::Move, Button::Left, State::Up},
      {Kind::Leave, Button::Left, State::Up},
  };
  for (const auto& event : ignored) tray->icon_event(event);
  tray->click_menu_item("unknown");
  EXPECT_FALSE(main->visible());
  tray->icon_event({Kind::Click, Button::Left, State::Up});
  EXPECT_TRUE(main->visible());
  EXPECT_FALSE(main->minimized());
  EXPECT_TRUE(main->focused());
}

TEST_F(Tray, CheckForUpdatesTellsThePageFirstAndThenShowsTheWindow) {
  auto main = hidden_main();
  auto before = main->operations().size();
  tray->click_menu_item("check_updates");
  EXPECT_EQ(update_checks(*main), 1u);
  std::vector<std::string> ops(main->operations().begin() + static_cast<std::ptrdiff_t>(before), main->operations().end());
  EXPECT_EQ(ops, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_NE(main->scripts().back().find(std::string("\"") + pelora::check_update_event + "\",null"), std::string::npos);

  (void)main->hide();
  tray->click_menu_item("show");
  EXPECT_TRUE(main->visible());
  tray->click_menu_item("quit");
  EXPECT_EQ(program.backend->exit_code(), 0);
}

// Hidden, the main window comes back only through the tray icon, so it is hidden only while a tray
// shows the icon; otherwise it goes to the task bar. The log says which.
TEST_F(Tray, ClosingTheMainWindowHidesItOnlyWhileATrayShowsTheIcon) {
  auto app = program.handle();
  ASSERT_TRUE(pelora::create_main_window(app).ok());
  auto main = program.backend->window("main");
  main->finish_load();
  struct Case {
    bool embedded;
    std::string operation;
    bool visible;
    std::string log;
  } cases[] = {
      {true, "hide", false, "the main window was closed: hidden, the tray icon brings it back"},
      {false, "minimize", true, "the main window was closed: minimised, as no tray shows the tray icon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    tray->set_embedded(c.embedded);
    pelora::show_main_window(app);
    pelora::testing::LogCapture log(host::log::Level::Info);
    auto before = main->operations().size();
    EXPECT_FALSE(main->request_close());
    EXPECT_TRUE(main->alive());
    EXPECT_EQ(std::vector<std::string>(main->operations().begin() + static_cast<std::ptrdiff_t>(before),
                                       main->operations().end()),
              std::vector<std::string>{c.operation});
    EXPECT_EQ(main->visible(), c.visible);
    EXPECT_EQ(main->minimized(), !c.embedded);
    EXPECT_TRUE(log.contains("info", c.log)) << log.text();
    // Either way the tray's "Show Pelora" and the task bar bring it back.
    tray->click_menu_item("show");
    EXPECT_TRUE(main->visible());
    EXPECT_FALSE(main->minimized());
  }
  EXPECT_FALSE(program.backend->exit_code());
}

TEST_F(Tray, ATrayThatLetsTheIconGoBringsAHiddenMainWindowBackMinimised) {
  auto app = program.handle();
  pelora::testing::LogCapture log(host::log::Level::Info);
  tray->set_embedded(false);  // before the main window exists: nothing to bring back
  EXPECT_TRUE(log.contains("info", "the tray icon is no longer embedded")) << log.text();
  tray->set_embedded(true);
  EXPECT_TRUE(log.contains("info", "the tray icon is embedded in the desktop's tray")) << log.text();

  ASSERT_TRUE(pelora::create_main_window(app).ok());
  auto main = program.backend->window("main");
  main->finish_load();
  // A window the user has in front stays as it is.
  auto before = main->operations().size();
  tray->set_embedded(false);
  EXPECT_EQ(main->operations().size(), before);
  tray->set_embedded(true);

  EXPECT_FALSE(main->request_close());
  ASSERT_FALSE(main->visible());
  before = main->operations().size();
  tray->set_embedded(false);
  EXPECT_EQ(std::vector<std::string>(main->operations().begin() + static_cast<std::ptrdiff_t>(before),
                                     main->operations().end()),
            (std::vector<std::string>{"minimize", "show"}));
  EXPECT_TRUE(main->visible());
  EXPECT_TRUE(main->minimized());
  EXPECT_TRUE(log.contains("info", "the hidden main window is shown minimised")) << log.text();
}

// The start-up log says whether a tray shows the icon, not merely that it was made.
TEST(TrayStart, TheLogSaysWhetherTheIconIsEmbedded) {
  for (bool tray_host : {true, false}) {
    SCOPED_TRACE(tray_host ? "with a tray" : "without a tray");
    pelora::testing::LogCapture log(host::log::Level::Info);
    pelora::testing::SimProgram program;
    if (!tray_host) program.backend->without_tray_host();
    ASSERT_TRUE(program.start().ok()) << program.errors;
    EXPECT_EQ(pelora::tray_icon_shown(program.handle()), tray_host);
    EXPECT_EQ(log.contains("info", "tray icon created and embedded in the desktop's tray"), tray_host) << log.text();
    EXPECT_EQ(log.contains("info", "tray icon created, not embedded yet"), !tray_host) << log.text();
    EXPECT_FALSE(log.contains("tray icon ready"));
    if (tray_host) continue;
    // A tray that appears later takes the icon, and from then on a close hides the window.
    program.backend->tray()->set_embedded(true);
    EXPECT_TRUE(pelora::tray_icon_shown(program.handle()));
    EXPECT_TRUE(log.contains("info", "the tray icon is embedded in the desktop's tray")) << log.text();
  }
}

}  // namespace
