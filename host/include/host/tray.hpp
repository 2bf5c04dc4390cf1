#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/types.hpp"

namespace host {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  enum class Button { Left, Right, Middle } button = Button::Left;
  enum class ButtonState { Up, Down } state = ButtonState::Up;
};

struct TraySpec {
  std::string id;
  std::optional<Image> icon;
  std::optional<std::string> tooltip;
  std::vector<MenuItem> menu;
  bool show_menu_on_left_click = true;
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
  // Called on the main thread each time the desktop starts or stops showing the icon (a tray
  // embeds it or lets it go). Many Linux desktops have no tray that takes it at all.
  std::function<void(bool embedded)> on_embedded_changed;
};

}  // namespace host
