// A plain X11 client of its own process for the capture tests: one window filled with a known
// colour. It prints its window id once the window is mapped and drawn, then follows commands on
// its standard input, one a line:
//   colour RRGGBB    fill with another colour
//   size W H         resize the window
//   animate N        redraw N times a second, alternating two shades of the colour (0: stop)
//   unmap / map      hide or show the window
//   raise            bring the window above every other one and wait until it is (the window
//                    manager does it), so that what it draws shows on the screen
//   pointer X Y      move the pointer to (X, Y) of the screen
//   cursor           give the window the X font's watch cursor (shown while the pointer is over it)
//   stamp on|off     with every redraw, fill the top left 16x16 pixels with the wall clock's
//                    milliseconds modulo 2^24 as the colour (red the high byte), so that a reader of
//                    the frames can tell how long ago they were drawn
//   where            answer "ok where X Y": the window's top left corner on the screen
//   quit             destroy the window and end
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

unsigned long pixel_of(unsigned rgb) { return rgb & 0xFFFFFF; }

// Whether the topmost viewable window at the middle of `window` is `window`'s own top-level
// window (its frame, under a window manager).
bool on_top(Display* display, Window window) {
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  int cx = 0;
  int cy = 0;
  Window child = None;
  XTranslateCoordinates(display, window, root, attributes.width / 2, attributes.height / 2, &cx, &cy, &child);
  Window top = window;
  for (;;) {
    Window parent_root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, top, &parent_root, &parent, &children, &count)) return false;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == None) break;
    top = parent;
  }
  Window parent_root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &parent_root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned i = count; i-- > 0 && !found;) {  // topmost first
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable) continue;
    if (cx < a.x || cy < a.y || cx >= a.x + a.width || cy >= a.y + a.height) continue;
    found = true;
    if (children[i] != top) {
      XFree(children);
      return false;
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Asks the window manager to raise the window, as a pager would (a request it always follows),
// and waits up to 2 s for it.
bool raise_window(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XRaiseWindow(display, window);
  XSync(display, False);
  for (int i = 0; i < 200; ++i) {
    if (on_top(display, window)) return true;
    usleep(10'000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned colour = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 16)) : 0x3366CC;
  unsigned width = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 400;
  unsigned height = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 300;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "colour_window: no display\n");
    return 2;
  }
  const int screen = DefaultScreen(display);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 100, 100, width, height, 0, 0,
                                      pixel_of(colour));
  XStoreName(display, window, "pelora capture test window");
  XSelectInput(display, window, ExposureMask | StructureNotifyMask);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XMapWindow(display, window);
  bool announced = false;
  int rate = 0;
  bool shade = false;
  auto next_draw = std::chrono::steady_clock::now();
  std::string line;
  bool stamp = false;
  // Each redraw reaches the window in one request, as a double-buffered client's does: a capture
  // that reacts at once to the damage of a first request never sees a frame half drawn.
  auto draw = [&](unsigned rgb) {
    const Pixmap back = XCreatePixmap(display, window, width, height,
                                      static_cast<unsigned>(DefaultDepth(display, screen)));
    XSetForeground(display, gc, pixel_of(rgb));
    XFillRectangle(display, back, gc, 0, 0, width, height);
    if (stamp) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      XSetForeground(display, gc, pixel_of(static_cast<unsigned>(static_cast<std::uint64_t>(now.count()) & 0xFFFFFF)));
      XFillRectangle(display, back, gc, 0, 0, 16, 16);
    }
    XCopyArea(display, back, window, gc, 0, 0, width, height, 0, 0);
    XFreePixmap(display, back);
    XFlush(display);
  };
  while (true) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == Expose || event.type == MapNotify) {
        draw(colour);
        if (!announced) {
          XSync(display, False);
          std::printf("%lu\n", window);
          std::fflush(stdout);
          announced = true;
        }
      } else if (event.type == ConfigureNotify) {
        width = static_cast<unsigned>(event.xconfigure.width);
        height = static_cast<unsigned>(event.xconfigure.height);
      }
    }
    int timeout = -1;
    if (rate > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_draw) {
        shade = !shade;
        draw(shade ? colour ^ 0x000001 : colour);
        next_draw += std::chrono::microseconds(1'000'000 / rate);
        if (next_draw < now) next_draw = now + std::chrono::microseconds(1'000'000 / rate);
      }
      timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(next_draw - std::chrono::steady_clock::now()).count());
      if (timeout < 0) timeout = 0;
    }
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, timeout) <= 0) continue;
    if (!(fds[1].revents & (POLLIN | POLLHUP))) continue;
    char buffer[256];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = line.find('\n')) != std::string::npos) {
      std::istringstream command(line.substr(0, end));
      line.erase(0, end + 1);
      std::string verb;
      command >> verb;
      if (verb == "colour") {
        std::string hex;
        command >> hex;
        colour = static_cast<unsigned>(std::strtoul(hex.c_str(), nullptr, 16));
        draw(colour);
      } else if (verb == "size") {
        command >> width >> height;
        XResizeWindow(display, window, width, height);
        XSync(display, False);
        draw(colour);
      } else if (verb == "animate") {
        command >> rate;
        next_draw = std::chrono::steady_clock::now();
      } else if (verb == "unmap") {
        XUnmapWindow(display, window);
        XSync(display, False);
      } else if (verb == "map") {
        XMapWindow(display, window);
        XSync(display, False);
      } else if (verb == "raise") {
        if (!raise_window(display, window)) {
          std::printf("failed raise\n");
          std::fflush(stdout);
          continue;
        }
      } else if (verb == "pointer") {
        int x = 0;
        int y = 0;
        command >> x >> y;
        XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
        XSync(display, False);
      } else if (verb == "cursor") {
        XDefineCursor(display, window, XCreateFontCursor(display, XC_watch));
        XSync(display, False);
      } else if (verb == "stamp") {
        std::string on;
        command >> on;
        stamp = on == "on";
      } else if (verb == "where") {
        int x = 0;
        int y = 0;
        Window child = None;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        verb += " " + std::to_string(x) + " " + std::to_string(y);
      } else if (verb == "quit") {
        XDestroyWindow(display, window);
        XCloseDisplay(display);
        return 0;
      }
      std::printf("ok %s\n", verb.c_str());
      std::fflush(stdout);
    }
  }
  XCloseDisplay(display);
  return 0;
}
