#pragma once
// This process's windows as the X server shows them to outside tools (xdotool, xprop), and the
// input those tools send. A tool that failed gave no answer: a search that aborted is no list of
// windows, a window that went has no size, and a key that could not be sent was not sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_driver.hpp"

extern char** environ;

namespace pelora::e2e {

// One run of an outside tool: how it ended and what it wrote.
struct ToolRun {
  bool exited = false;
  int status = -1;
  std::string out;
  std::string errors;  // its error output, or why it could not be started
  bool ok() const { return exited && status == 0; }
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    std::istringstream text(out);
    for (std::string line; std::getline(text, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }
  std::string describe() const {
    return exited ? "status " + std::to_string(status) + ": " + errors : "did not run: " + errors;
  }
};

// The tool writes into files it opens itself: a pipe of this process would be inherited by the
// engine's processes when they start meanwhile, and a read until its end would never end.
inline ToolRun run_tool(const std::vector<std::string>& args) {
  ToolRun run;
  const auto pattern = (std::filesystem::temp_directory_path() / "pelora-tool-XXXXXX").string();
  std::string out_path = pattern, errors_path = pattern;
  for (auto* path : {&out_path, &errors_path}) {
    int fd = ::mkostemp(path->data(), O_CLOEXEC);
    if (fd < 0) {
      run.errors = "no file for its output";
      return run;
    }
    ::close(fd);
  }
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors_path.c_str(), O_WRONLY | O_TRUNC, 0);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  pid_t waited = -1;
  if (spawned == 0) {
    do waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
  }
  auto contents = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  run.out = contents(out_path);
  run.errors = spawned != 0 ? std::string(std::strerror(spawned)) : contents(errors_path);
  ::unlink(out_path.c_str());
  ::unlink(errors_path.c_str());
  run.exited = waited == pid && WIFEXITED(status);
  run.status = run.exited ? WEXITSTATUS(status) : -1;
  return run;
}

// Sends input through xdotool (`xdotool key Escape`, a move and a click); a failure is reported
// as a test failure with the tool's own words.
inline bool send_input(const std::vector<std::string>& xdotool_args) {
  std::vector<std::string> args{"xdotool"};
  args.insert(args.end(), xdotool_args.begin(), xdotool_args.end());
  auto run = run_tool(args);
  std::string command;
  for (const auto& arg : args) command += (command.empty() ? "" : " ") + arg;
  EXPECT_TRUE(run.ok()) << command << " failed, " << run.describe();
  return run.ok();
}

// The visible windows of this process (its windows, its tray icon, an open menu): those whose pid
// the toolkit set is ours. The pid alone is asked: beside a name pattern it is only one of the
// conditions of which any will do, and every named window of the desktop would match. None when
// no search succeeded within `deadline`: a search aborts whole (BadWindow) when any window on the
// desktop goes while it runs, as a web process's small window does when the main window hides,
// and then it is asked again.
inline std::optional<std::vector<std::string>> own_windows(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    auto search = run_tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(::getpid())});
    if (search.ok()) return search.lines();
    // A search that found nothing ends with 1 and says nothing.
    if (search.exited && search.status == 1 && search.out.empty() && search.errors.empty())
      return std::vector<std::string>{};
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct XWindow {
  std::string id;  // as xdotool writes it, in decimal
  int width = 0, height = 0;
  bool popup_menu = false;  // its type says so
};

// The size and type of a window; none when it is gone or a tool failed.
inline std::optional<XWindow> describe_window(const std::string& id) {
  auto geometry = run_tool({"xdotool", "getwindowgeometry", id});
  if (!geometry.ok()) return std::nullopt;
  XWindow window{id};
  bool sized = false;
  for (const auto& line : geometry.lines())
    sized = sized || std::sscanf(line.c_str(), " Geometry: %dx%d", &window.width, &window.height) == 2;
  auto type = run_tool({"xprop", "-id", id, "-notype", "_NET_WM_WINDOW_TYPE"});
  if (!sized || !type.ok()) return std::nullopt;
  window.popup_menu = type.out.find("_NET_WM_WINDOW_TYPE_POPUP_MENU") != std::string::npos;
  return window;
}

// The tray icon: the small window of this process that the tray holds; none when it did not show
// within `deadline`.
inline std::optional<std::string> tray_icon_window(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    for (const auto& id : own_windows().value_or(std::vector<std::string>{})) {
      auto window = describe_window(id);
      if (window && !window->popup_menu && window->width > 0 && window->width <= 64 && window->height <= 64) return id;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A window of this process that was not among `before` and is a menu: of the popup-menu type, or
// large enough to hold an item; none while there is none or the search fails.
inline std::optional<XWindow> new_menu_window(const std::vector<std::string>& before) {
  auto windows = own_windows();
  if (!windows) return std::nullopt;
  for (const auto& id : *windows) {
    if (std::find(before.begin(), before.end(), id) != before.end()) continue;
    auto window = describe_window(id);
    if (window && (window->popup_menu || (window->width >= 30 && window->height >= 30))) return window;
  }
  return std::nullopt;
}

// Whether the window is among this process's visible windows; none when no search succeeded.
inline std::optional<bool> window_shown(const std::string& id) {
  auto windows = own_windows();
  if (!windows) return std::nullopt;
  return std::find(windows->begin(), windows->end(), id) != windows->end();
}

// Whether a menu of this process holds the keyboard (and the pointer): a key sent before goes to
// whatever window has the focus, and is lost.
inline bool menu_holds_the_keyboard(Driver& driver) {
  return driver.on_main([] {
    GtkWidget* grab = gtk_grab_get_current();
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* keyboard = display ? gdk_seat_get_keyboard(gdk_display_get_default_seat(display)) : nullptr;
    return grab && GTK_IS_MENU(grab) && gtk_widget_get_mapped(grab) && keyboard &&
           gdk_display_device_is_grabbed(display, keyboard);
  }).value_or(false);
}

// Right-clicks the tray icon and gives the menu it opened, a new window of this process since
// `before`, once the menu holds the keyboard. None, with the failure reported, when no such menu
// came within `deadline`.
inline std::optional<XWindow> open_tray_menu(Driver& driver, const std::string& icon, const std::vector<std::string>& before,
                                             std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  if (!send_input({"mousemove", "--window", icon, "5", "5", "click", "3"})) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::optional<XWindow> menu;
  while (std::chrono::steady_clock::now() < until) {
    menu = new_menu_window(before);
    if (menu && menu_holds_the_keyboard(driver)) return menu;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "a right click on the tray icon opened no menu that holds the keyboard (new window: "
                << (menu ? menu->id : "none") << ")";
  return std::nullopt;
}

}  // namespace pelora::e2e
