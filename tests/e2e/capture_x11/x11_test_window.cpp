// A window of another process for the capture tests: one plain X11 client window of one colour,
// with what the test asks for written into its properties. It prints its window id once the
// window is mapped and then serves expose events until it is killed.
//   x11_test_window --title TEXT [--raw-title HEX] [--color RRGGBB] [--size WxH] [--at X,Y]
//                   [--type NAME] [--iconic] [--claim-pid N] [--skip-taskbar] [--count N]
//                   [--icon WxH:AARRGGBB]... [--icon-items N,N,...] [--override-redirect]
// --icon adds one well-formed _NET_WM_ICON entry of one colour, --icon-items items as they stand
// (a malformed property is the test's to write).
// With --count, N such windows (titles numbered), and the first one's id is printed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
std::vector<unsigned char> from_hex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  return bytes;
}
}  // namespace

int main(int argc, char** argv) {
  std::string title = "test window";
  std::vector<unsigned char> raw_title;
  bool raw = false;
  unsigned long color = 0x3366cc;
  unsigned int width = 320, height = 200;
  int x = 50, y = 50;
  std::string type;
  bool iconic = false, skip_taskbar = false, override_redirect = false;
  long claim_pid = -1;
  int count = 1;
  std::vector<long> icon;  // format 32 data goes to Xlib as longs, whatever their size
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--iconic") { iconic = true; continue; }
    if (arg == "--skip-taskbar") { skip_taskbar = true; continue; }
    if (arg == "--override-redirect") { override_redirect = true; continue; }
    std::string value = i + 1 < argc ? argv[++i] : "";
    if (arg == "--title") title = value;
    else if (arg == "--raw-title") { raw_title = from_hex(value); raw = true; }
    else if (arg == "--color") color = std::strtoul(value.c_str(), nullptr, 16);
    else if (arg == "--size") std::sscanf(value.c_str(), "%ux%u", &width, &height);
    else if (arg == "--at") std::sscanf(value.c_str(), "%d,%d", &x, &y);
    else if (arg == "--type") type = value;
    else if (arg == "--claim-pid") claim_pid = std::strtol(value.c_str(), nullptr, 10);
    else if (arg == "--count") count = std::max(1, std::atoi(value.c_str()));
    else if (arg == "--icon") {
      unsigned int side_x = 0, side_y = 0;
      unsigned long argb = 0;
      if (std::sscanf(value.c_str(), "%ux%u:%lx", &side_x, &side_y, &argb) != 3) return 2;
      icon.push_back(side_x);
      icon.push_back(side_y);
      icon.insert(icon.end(), std::size_t{side_x} * side_y, static_cast<long>(argb));
    } else if (arg == "--icon-items") {
      for (const char* at = value.c_str(); *at != 0;) {
        char* end = nullptr;
        icon.push_back(static_cast<long>(std::strtoul(at, &end, 0)));
        at = *end == ',' ? end + 1 : end;
        if (end == at && *at != 0) return 2;
      }
    }
  }

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  int screen = DefaultScreen(display);
  Window first = 0;
  const std::string base_title = title;
  for (int n = 0; n < count; ++n) {
  if (count > 1) title = base_title + " " + std::to_string(n);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), x, y, width, height, 0,
                                      0, color);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  if (raw) {
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8,
                    PropModeReplace, raw_title.data(), static_cast<int>(raw_title.size()));
  } else {
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XStoreName(display, window, title.c_str());
  }
  XSizeHints* size = XAllocSizeHints();
  size->flags = USPosition | USSize;
  size->x = x;
  size->y = y;
  size->width = static_cast<int>(width);
  size->height = static_cast<int>(height);
  XWMHints* hints = XAllocWMHints();
  hints->flags = StateHint;
  hints->initial_state = iconic ? IconicState : NormalState;
  XClassHint* class_hint = XAllocClassHint();
  class_hint->res_name = const_cast<char*>("x11_test_window");
  class_hint->res_class = const_cast<char*>("X11TestWindow");
  XSetWMProperties(display, window, nullptr, nullptr, argv, argc, size, hints, class_hint);
  if (!type.empty()) {
    Atom atom = XInternAtom(display, ("_NET_WM_WINDOW_TYPE_" + type).c_str(), False);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&atom), 1);
  }
  if (skip_taskbar) {
    Atom atom = XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&atom), 1);
  }
  if (claim_pid >= 0) {
    long pid = claim_pid;
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  }
  if (override_redirect) {
    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    XChangeWindowAttributes(display, window, CWOverrideRedirect, &attributes);
  }
  if (!icon.empty()) {
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(icon.data()), static_cast<int>(icon.size()));
  }
  XSelectInput(display, window, ExposureMask | StructureNotifyMask);
  XMapWindow(display, window);
  if (first == 0) first = window;
  }
  // A round trip, not a flush: once the id is printed the server has made the windows and their
  // properties, so another client that reads them at once finds them.
  XSync(display, False);
  std::printf("0x%lx\n", first);
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == Expose) XClearWindow(display, event.xexpose.window);
  }
}
