// Monitors from XRandR 1.5's monitor list: what the user and the server call monitors, whole
// outputs as well as monitors set up over parts of the screen (`xrandr --setmonitor`).
#include <X11/extensions/Xrandr.h>

#include "platform/linux/linux_forms.hpp"
#include "x11/x11_connection.hpp"

namespace platform::linux_forms {

namespace {

class X11Monitors final : public Monitors {
 public:
  std::vector<MonitorInfo> list() override {
    auto connection = x11::Connection::shared();
    if (!connection) return {};
    x11::Connection& x = *connection.value();
    std::vector<MonitorInfo> monitors;
    x11::ErrorTrap trap(x);
    int count = 0;
    XRRMonitorInfo* found = x.has_extension("RANDR")
                                ? XRRGetMonitors(x.display(), x.root(), True, &count)
                                : nullptr;
    if (found != nullptr && !trap.caught()) {
      for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = found[i];
        if (m.width <= 0 || m.height <= 0) continue;
        char* name = XGetAtomName(x.display(), m.name);
        MonitorInfo info;
        // The name atom is what the server itself tells monitors apart by.
        info.handle = static_cast<MonitorHandle>(m.name);
        info.rect = DesktopRect{m.x, m.y, m.x + m.width, m.y + m.height};
        info.primary = m.primary != 0;
        info.name = name != nullptr ? name : "";
        if (name != nullptr) XFree(name);
        monitors.push_back(std::move(info));
      }
    }
    if (found != nullptr) XRRFreeMonitors(found);
    if (monitors.empty() && !x.broken() && found == nullptr) {
      // A server without RandR 1.5 has one monitor: its screen.
      Screen* screen = ScreenOfDisplay(x.display(), x.screen());
      monitors.push_back(MonitorInfo{static_cast<MonitorHandle>(x.root()),
                                     DesktopRect{0, 0, WidthOfScreen(screen), HeightOfScreen(screen)},
                                     true, "screen"});
    }
    // The server may name no primary monitor (Xvfb's default): the first one is it then.
    bool any_primary = false;
    for (auto& monitor : monitors) {
      if (monitor.primary && any_primary) monitor.primary = false;
      any_primary = any_primary || monitor.primary;
    }
    if (!any_primary && !monitors.empty()) monitors.front().primary = true;
    return monitors;
  }
};

}  // namespace

std::shared_ptr<Monitors> x11_monitors() { return std::make_shared<X11Monitors>(); }

}  // namespace platform::linux_forms
