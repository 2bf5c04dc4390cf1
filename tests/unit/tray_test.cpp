// The tray icon: what it is built with, and what its menu and clicks do before and after the main
// window exists.
#include <gtest/gtest.h>

#include "lib/tray.hpp"
#include "lib/windows.hpp"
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
    main->minimize();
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

}  // namespace
