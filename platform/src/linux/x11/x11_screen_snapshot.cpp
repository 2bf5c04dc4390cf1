// One-shot copies of the X11 desktop for previews. A part of the screen comes from the root window
// through shared memory; a window comes from its own Composite pixmap, which holds its pixels (frame
// and all) even where other windows cover it or it reaches off the screen.
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/linux/linux_forms.hpp"
#include "x11/x11_connection.hpp"

namespace platform::linux_forms {

namespace {

// An image's pixels as B,G,R,X rows, tightly packed. Depth 24 and 32 images on little-endian
// servers already are that, row padding aside; anything else goes through XGetPixel.
std::optional<SnapshotPixels> packed(XImage* image, Visual* visual, std::uint32_t width, std::uint32_t height) {
  if (image == nullptr) return std::nullopt;
  // An image of a pixmap knows no visual, so no channel masks: the drawable's visual has them.
  if (image->red_mask == 0 && image->green_mask == 0 && image->blue_mask == 0 && visual != nullptr) {
    image->red_mask = visual->red_mask;
    image->green_mask = visual->green_mask;
    image->blue_mask = visual->blue_mask;
  }
  SnapshotPixels pixels{width, height, MappedBytes(std::size_t{width} * height * 4)};
  const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                      image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = pixels.bgrx.data() + std::size_t{y} * width * 4;
    if (direct) {
      std::memcpy(row, image->data + std::size_t{y} * image->bytes_per_line, std::size_t{width} * 4);
      continue;
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      auto channel = [&](unsigned long mask) -> std::uint8_t {
        if (mask == 0) return 0;
        int shift = __builtin_ctzl(mask);
        unsigned long value = (pixel & mask) >> shift, max = mask >> shift;
        return static_cast<std::uint8_t>(value * 255 / max);
      };
      row[x * 4] = channel(image->blue_mask);
      row[x * 4 + 1] = channel(image->green_mask);
      row[x * 4 + 2] = channel(image->red_mask);
      row[x * 4 + 3] = 0xFF;
    }
  }
  return pixels;
}

// Copies `width` × `height` from (x, y) of `drawable`: through shared memory where the server
// offers it, else with a plain image request.
std::optional<SnapshotPixels> copy_area(x11::Connection& x, Drawable drawable, Visual* visual, int depth, int left,
                                        int top, std::uint32_t width, std::uint32_t height, bool shared_memory = true) {
  if (shared_memory && x.has_extension("MIT-SHM")) {
    XShmSegmentInfo segment{};
    x11::ErrorTrap trap(x);
    XImage* image = XShmCreateImage(x.display(), visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment,
                                    width, height);
    if (image != nullptr) {
      segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
      std::optional<SnapshotPixels> copied;
      if (segment.shmid >= 0) {
        segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
        // Marked for removal at once: it goes with the last detach, whatever happens next.
        shmctl(segment.shmid, IPC_RMID, nullptr);
        if (segment.shmaddr != reinterpret_cast<char*>(-1)) {
          segment.readOnly = False;
          if (XShmAttach(x.display(), &segment) && !trap.check()) {
            if (XShmGetImage(x.display(), drawable, image, left, top, AllPlanes) && !trap.check())
              copied = packed(image, visual, width, height);
            XShmDetach(x.display(), &segment);
            trap.check();
          }
          shmdt(segment.shmaddr);
        }
      }
      image->data = nullptr;
      XDestroyImage(image);
      if (copied) return copied;
    }
  }
  x11::ErrorTrap trap(x);
  XImage* image = XGetImage(x.display(), drawable, left, top, width, height, AllPlanes, ZPixmap);
  std::optional<SnapshotPixels> copied;
  if (image != nullptr && !trap.check()) copied = packed(image, visual, width, height);
  if (image != nullptr) XDestroyImage(image);
  return copied;
}

class X11ScreenSnapshot final : public ScreenSnapshot {
 public:
  std::optional<SnapshotPixels> copy_desktop(DesktopRect area) override {
    auto connection = x11::Connection::shared();
    if (!connection || area.right <= area.left || area.bottom <= area.top) return std::nullopt;
    x11::Connection& x = *connection.value();
    // Only what lies on the screen can be copied.
    Screen* screen = ScreenOfDisplay(x.display(), x.screen());
    if (area.left < 0 || area.top < 0 || area.right > WidthOfScreen(screen) || area.bottom > HeightOfScreen(screen))
      return std::nullopt;
    return copy_area(x, x.root(), DefaultVisual(x.display(), x.screen()), DefaultDepth(x.display(), x.screen()),
                     area.left, area.top, static_cast<std::uint32_t>(area.right - area.left),
                     static_cast<std::uint32_t>(area.bottom - area.top));
  }

  std::optional<SnapshotPixels> copy_window(WindowHandle window, std::uint32_t width, std::uint32_t height) override {
    auto connection = x11::Connection::shared();
    if (!connection || width == 0 || height == 0) return std::nullopt;
    x11::Connection& x = *connection.value();
    if (!x.has_extension("Composite")) return std::nullopt;
    x11::ErrorTrap trap(x);
    // The frame the window manager put around the client: its pixmap holds frame and client.
    ::Window top = static_cast<::Window>(window);
    for (;;) {
      ::Window root = 0, parent = 0;
      ::Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(x.display(), top, &root, &parent, &children, &count) == 0 || trap.caught()) return std::nullopt;
      if (children != nullptr) XFree(children);
      if (parent == root || parent == 0) break;
      top = parent;
    }
    XWindowAttributes attributes;
    if (XGetWindowAttributes(x.display(), top, &attributes) == 0 || trap.caught()) return std::nullopt;
    // An unmapped (minimised) window has no pixels to give.
    if (attributes.map_state != IsViewable) return std::nullopt;
    redirect_once(x, top);
    if (trap.check()) return std::nullopt;
    Pixmap pixmap = XCompositeNameWindowPixmap(x.display(), top);
    if (trap.check()) return std::nullopt;
    std::uint32_t copy_width = std::min<std::uint32_t>(width, static_cast<std::uint32_t>(attributes.width + 2 * attributes.border_width));
    std::uint32_t copy_height = std::min<std::uint32_t>(height, static_cast<std::uint32_t>(attributes.height + 2 * attributes.border_width));
    auto copied = copy_area(x, pixmap, attributes.visual, attributes.depth, 0, 0, copy_width, copy_height);
    XFreePixmap(x.display(), pixmap);
    trap.check();
    if (!copied) return std::nullopt;
    if (copy_width == width && copy_height == height) return copied;
    // A frame smaller than its rectangle said (it changed in between): the rest stays black.
    SnapshotPixels whole{width, height, MappedBytes(std::size_t{width} * height * 4)};
    for (std::uint32_t y = 0; y < copy_height; ++y)
      std::memcpy(whole.bgrx.data() + std::size_t{y} * width * 4, copied->bgrx.data() + std::size_t{y} * copy_width * 4,
                  std::size_t{copy_width} * 4);
    return whole;
  }

 private:
  // A window stays redirected once it was previewed: a fresh redirection holds only what was on
  // the screen until the client paints again, a kept one holds it all.
  void redirect_once(x11::Connection& x, ::Window top) {
    std::lock_guard lock(mutex_);
    if (redirected_.contains(top)) return;
    XCompositeRedirectWindow(x.display(), top, CompositeRedirectAutomatic);
    redirected_.insert(top);
  }

  std::mutex mutex_;
  std::set<::Window> redirected_;
};

}  // namespace

std::shared_ptr<ScreenSnapshot> x11_screen_snapshot() { return std::make_shared<X11ScreenSnapshot>(); }

}  // namespace platform::linux_forms
