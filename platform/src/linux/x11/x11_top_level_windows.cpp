// Top-level windows of an X11 desktop, as the window manager lists them.
//
// How each check of the capture filter reads on X11 (the filter itself is the capture code's):
//   handle names a window       XGetWindowAttributes succeeds
//   visible                     mapped and viewable, or minimised: WM_STATE Iconic or
//                               _NET_WM_STATE_HIDDEN (the manager unmaps minimised windows, but
//                               they stay listed as they would be elsewhere)
//   the shell's desktop window  _NET_WM_WINDOW_TYPE_DESKTOP
//   its own root                a managed client: in _NET_CLIENT_LIST (without a manager, a
//                               child of the root that is not override-redirect). Transient
//                               windows (WM_TRANSIENT_FOR) are owned, not children: they pass.
//   title                       _NET_WM_NAME (UTF-8), else WM_NAME in its own encoding
//   tool window                 _NET_WM_WINDOW_TYPE of a dock, toolbar, menu, utility, splash,
//                               tooltip, notification, combo or drag icon, or
//                               _NET_WM_STATE_SKIP_TASKBAR (untyped counts as normal)
//   cloaked                     on another virtual desktop: _NET_WM_DESKTOP differs from the
//                               root's _NET_CURRENT_DESKTOP and is not "all desktops"
//   excluded from capture       no such thing on X11: affinity 0
//   rectangle                   the client's place on the root plus _NET_FRAME_EXTENTS
//   owner pid                   X-Resource's client pid of the window's own XID (never the
//                               frame's: that is the manager's); _NET_WM_PID, which the client
//                               writes itself, only when the server cannot say and
//                               WM_CLIENT_MACHINE names this host
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string_view>

#include "platform/linux/linux_forms.hpp"
#include "x11/x11_connection.hpp"
#include "x11/x11_text.hpp"

namespace platform::linux_forms {

namespace {

constexpr unsigned long all_desktops = 0xFFFFFFFFul;
constexpr long wm_state_iconic = 3;
// Titles longer than this are cut by the reader; the capture code keeps far less.
constexpr std::size_t max_title_bytes = 256 * 1024;

std::string host_name() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

class X11TopLevelWindows final : public TopLevelWindows {
 public:
  std::vector<WindowHandle> list() override {
    auto connection = x11::Connection::shared();
    if (!connection) return {};
    auto clients = client_list(*connection.value(), "_NET_CLIENT_LIST_STACKING");
    // The list is bottom first; callers get the topmost first.
    std::reverse(clients.begin(), clients.end());
    return clients;
  }

  std::optional<WindowFacts> describe(WindowHandle window) override {
    auto connection = x11::Connection::shared();
    if (!connection) return std::nullopt;
    return describe_on(*connection.value(), static_cast<::Window>(window));
  }

  std::vector<WindowHandle> windows_of_process(std::uint32_t pid) override {
    auto connection = x11::Connection::shared();
    if (!connection || pid == 0) return {};
    x11::Connection& x = *connection.value();
    std::vector<WindowHandle> owned;
    for (WindowHandle window : list()) {
      if (owner_pid(x, static_cast<::Window>(window)) == pid) owned.push_back(window);
    }
    return owned;
  }

 private:
  // The manager's client list; without a manager, the root's mapped-or-not top-level children
  // that a manager would manage.
  std::vector<WindowHandle> client_list(x11::Connection& x, const char* property) {
    auto listed = x11::read_property(x, x.root(), x.atom(property), XA_WINDOW);
    std::vector<WindowHandle> windows;
    if (listed && listed->format == 32) {
      for (unsigned long id : listed->items32) windows.push_back(static_cast<WindowHandle>(id));
      return windows;
    }
    x11::ErrorTrap trap(x);
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x.display(), x.root(), &root, &parent, &children, &count) != 0 && !trap.caught()) {
      for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(x.display(), children[i], &attributes) == 0) continue;
        if (attributes.override_redirect || attributes.c_class == InputOnly) continue;
        windows.push_back(static_cast<WindowHandle>(children[i]));
      }
    }
    if (children != nullptr) XFree(children);
    trap.caught();
    return windows;
  }

  std::vector<Atom> atoms_of(x11::Connection& x, ::Window window, const char* property) {
    std::vector<Atom> atoms;
    for (unsigned long item : x11::read_cardinals(x, window, x.atom(property), XA_ATOM))
      atoms.push_back(static_cast<Atom>(item));
    return atoms;
  }

  static bool contains(const std::vector<Atom>& atoms, Atom wanted) {
    return wanted != None && std::find(atoms.begin(), atoms.end(), wanted) != atoms.end();
  }

  std::string title_of(x11::Connection& x, ::Window window) {
    auto net_name = x11::read_property(x, window, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"),
                                       max_title_bytes);
    if (net_name && net_name->format == 8 && !net_name->bytes.empty()) {
      return x11::valid_utf8(std::string_view(reinterpret_cast<const char*>(net_name->bytes.data()),
                                              net_name->bytes.size()));
    }
    auto name = x11::read_property(x, window, XA_WM_NAME, AnyPropertyType, max_title_bytes);
    if (!name || name->format != 8 || name->bytes.empty()) return {};
    std::string_view bytes(reinterpret_cast<const char*>(name->bytes.data()), name->bytes.size());
    if (name->type == XA_STRING) return x11::latin1_to_utf8(bytes);
    if (name->type == x.atom("UTF8_STRING")) return x11::valid_utf8(bytes);
    // COMPOUND_TEXT and the like: Xlib knows their encodings.
    XTextProperty text{name->bytes.data(), name->type, 8, name->bytes.size()};
    char** list = nullptr;
    int count = 0;
    std::string converted;
    x11::ErrorTrap trap(x);
    if (Xutf8TextPropertyToTextList(x.display(), &text, &list, &count) >= Success && list != nullptr) {
      for (int i = 0; i < count; ++i) converted += list[i];
    }
    if (list != nullptr) XFreeStringList(list);
    return x11::valid_utf8(converted);
  }

  std::uint32_t owner_pid(x11::Connection& x, ::Window window) {
    std::uint32_t pid = 0;
    if (x.has_extension("X-Resource")) {
      x11::ErrorTrap trap(x);
      XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
      long count = 0;
      XResClientIdValue* ids = nullptr;
      if (XResQueryClientIds(x.display(), 1, &spec, &count, &ids) == Success && !trap.caught()) {
        for (long i = 0; i < count; ++i) {
          if (XResGetClientIdType(&ids[i]) != XRES_CLIENT_ID_PID) continue;
          pid_t found = XResGetClientPid(&ids[i]);
          if (found > 0) pid = static_cast<std::uint32_t>(found);
        }
      }
      if (ids != nullptr) XResClientIdsDestroy(count, ids);
      if (pid != 0) return pid;
    }
    // The client's own claim, believed only for clients of this host.
    auto machine = x11::read_property(x, window, XA_WM_CLIENT_MACHINE, XA_STRING);
    if (!machine || machine->bytes.empty()) return 0;
    std::string claimed(machine->bytes.begin(), machine->bytes.end());
    if (claimed != host_name()) return 0;
    auto claimed_pid = x11::read_cardinal(x, window, x.atom("_NET_WM_PID"), XA_CARDINAL);
    if (!claimed_pid || *claimed_pid == 0 || *claimed_pid > INT_MAX) return 0;
    return static_cast<std::uint32_t>(*claimed_pid);
  }

  std::optional<WindowFacts> describe_on(x11::Connection& x, ::Window window) {
    if (window == None || x.broken()) return std::nullopt;
    XWindowAttributes attributes;
    {
      x11::ErrorTrap trap(x);
      if (XGetWindowAttributes(x.display(), window, &attributes) == 0 || trap.caught())
        return std::nullopt;
    }
    WindowFacts facts;
    auto states = atoms_of(x, window, "_NET_WM_STATE");
    auto wm_state = x11::read_cardinal(x, window, x.atom("WM_STATE"), x.atom("WM_STATE"));
    facts.minimized = contains(states, x.atom("_NET_WM_STATE_HIDDEN")) ||
                      (wm_state && static_cast<long>(*wm_state) == wm_state_iconic);
    facts.visible = attributes.map_state == IsViewable || facts.minimized;

    auto types = atoms_of(x, window, "_NET_WM_WINDOW_TYPE");
    facts.shell_desktop = contains(types, x.atom("_NET_WM_WINDOW_TYPE_DESKTOP"));
    static constexpr std::array<const char*, 11> tool_types = {
        "_NET_WM_WINDOW_TYPE_DOCK",         "_NET_WM_WINDOW_TYPE_TOOLBAR",
        "_NET_WM_WINDOW_TYPE_MENU",         "_NET_WM_WINDOW_TYPE_UTILITY",
        "_NET_WM_WINDOW_TYPE_SPLASH",       "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
        "_NET_WM_WINDOW_TYPE_POPUP_MENU",   "_NET_WM_WINDOW_TYPE_TOOLTIP",
        "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_COMBO",
        "_NET_WM_WINDOW_TYPE_DND"};
    // The first type the window names that we know decides; untyped windows are normal.
    for (Atom type : types) {
      bool tool = std::any_of(tool_types.begin(), tool_types.end(),
                              [&](const char* name) { return x.atom(name) == type; });
      if (tool) facts.tool_window = true;
      if (tool || type == x.atom("_NET_WM_WINDOW_TYPE_NORMAL") ||
          type == x.atom("_NET_WM_WINDOW_TYPE_DIALOG") ||
          type == x.atom("_NET_WM_WINDOW_TYPE_DESKTOP"))
        break;
    }
    if (contains(states, x.atom("_NET_WM_STATE_SKIP_TASKBAR"))) facts.tool_window = true;

    auto managed = client_list(x, "_NET_CLIENT_LIST");
    facts.own_root = !attributes.override_redirect &&
                     std::find(managed.begin(), managed.end(), static_cast<WindowHandle>(window)) != managed.end();

    auto desktop = x11::read_cardinal(x, window, x.atom("_NET_WM_DESKTOP"), XA_CARDINAL);
    auto current = x11::read_cardinal(x, x.root(), x.atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL);
    facts.cloaked = desktop && current && *desktop != all_desktops && *desktop != *current;

    {
      x11::ErrorTrap trap(x);
      int root_x = 0, root_y = 0;
      ::Window child = 0;
      bool placed = XTranslateCoordinates(x.display(), window, x.root(), 0, 0, &root_x, &root_y, &child) != 0;
      if (placed && !trap.caught()) {
        auto extents = x11::read_cardinals(x, window, x.atom("_NET_FRAME_EXTENTS"), XA_CARDINAL);
        long left = 0, right = 0, top = 0, bottom = 0;
        if (extents.size() == 4) {
          left = static_cast<long>(std::min<unsigned long>(extents[0], 4096));
          right = static_cast<long>(std::min<unsigned long>(extents[1], 4096));
          top = static_cast<long>(std::min<unsigned long>(extents[2], 4096));
          bottom = static_cast<long>(std::min<unsigned long>(extents[3], 4096));
        }
        facts.rect = DesktopRect{static_cast<std::int32_t>(root_x - left),
                                 static_cast<std::int32_t>(root_y - top),
                                 static_cast<std::int32_t>(root_x + attributes.width + right),
                                 static_cast<std::int32_t>(root_y + attributes.height + bottom)};
      }
    }
    facts.pid = owner_pid(x, window);
    facts.title = title_of(x, window);
    return facts;
  }
};

}  // namespace

std::shared_ptr<TopLevelWindows> x11_top_level_windows() { return std::make_shared<X11TopLevelWindows>(); }

}  // namespace platform::linux_forms
