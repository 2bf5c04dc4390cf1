// The icons an X11 client sets on its window (_NET_WM_ICON). They are read from the server, not
// asked of the client, so a hung program cannot hold the reader up; what the client wrote is
// checked entry by entry by choose_net_wm_icon.
#include <X11/Xatom.h>

#include "platform/linux/net_wm_icon.hpp"
#include "x11/x11_connection.hpp"

namespace platform::linux_forms {

namespace {

// Enough for a 1024-pixel icon with its smaller sizes; a longer property is read this far, and
// the entries that end within it still count.
constexpr std::size_t max_icon_property_bytes = 8u << 20;

}  // namespace

std::optional<IconPixels> x11_window_icon(std::uintptr_t window, std::uint32_t wanted) {
  auto connection = x11::Connection::shared();
  if (!connection) return std::nullopt;
  x11::Connection& x = *connection.value();
  auto property = x11::read_property(x, static_cast<::Window>(window), x.atom("_NET_WM_ICON"), XA_CARDINAL,
                                     max_icon_property_bytes);
  if (!property || property->format != 32) return std::nullopt;
  // Xlib widens each 32-bit item to a long.
  std::vector<std::uint32_t> items(property->items32.size());
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = static_cast<std::uint32_t>(property->items32[i]);
  return choose_net_wm_icon(items, wanted);
}

}  // namespace platform::linux_forms
