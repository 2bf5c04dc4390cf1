#pragma once
// _NET_WM_ICON, the icons an X11 client sets on its window: a run of (width, height, width x
// height ARGB pixels) entries. The client writes it, so every size is checked against what is
// really there.
#include <cstdint>
#include <optional>
#include <span>

#include "platform/icons.hpp"

namespace platform::linux_forms {

// The entry best suited to a `wanted`-pixel image (the smallest at least that large, else the
// largest), as RGBA. Entries with a zero side are passed over; an entry that claims more pixels
// than follow it ends the reading, and the entries before it still count. Each item is one
// 32-bit value (Xlib hands them out in longs: the caller narrows them).
std::optional<IconPixels> choose_net_wm_icon(std::span<const std::uint32_t> items, std::uint32_t wanted = 128);

// The chosen _NET_WM_ICON entry of an X11 client window on the program's shared X connection;
// none when the window is gone, sets no icon or only malformed ones. Any thread.
std::optional<IconPixels> x11_window_icon(std::uintptr_t window, std::uint32_t wanted = 128);

}  // namespace platform::linux_forms
