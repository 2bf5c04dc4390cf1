// Live capture on X11, one connection per capture thread.
//
// - A monitor is read from the root window with XShm, a window from its Composite pixmap (so a
//   covered or partly off-screen window still gives its own pixels); the pixmap is named again
//   after every resize and remap, since the server gives the window new storage then.
// - Frames follow XDamage: a change of content makes the next frame due (the damage is taken
//   away at once, so one event comes per change, however much was drawn). While the cursor is
//   captured, the pointer is polled once per frame interval when no frame asked for it (the poll
//   is not waited for: its answer is read when it comes), and a move makes a frame due too.
// - One round trip per frame: while the X server is busy painting, each wait for it costs
//   milliseconds, and a frame that waited five times came at a fifth of the rate. So nothing
//   syncs per request: the loop's one error trap keeps errors by their request serial, the
//   damage is taken away without waiting, the cursor image is kept until XFixes says it
//   changed, and the pointer (and a window's place, for the cursor's) is asked for together
//   with the grab, through XCB, whose replies come in with the grab's.
// - A frame the sink skips without reading its pixels stays due and is offered again a tenth of
//   an interval later, so the last change is never lost to the sink's rate limit. The layer
//   itself thins nothing out by time beyond `min_update_interval`.
// - The cursor image from XFixes is drawn into the grabbed image (its pixels come as C longs
//   holding premultiplied ARGB in the low 32 bits, kept as 32-bit words); the fourth byte of a
//   depth-24 image is left for the reader, which makes every pixel opaque while it copies.
// - The window going away (destroyed, or the monitor removed) is the Closed report; a window
//   unmapped meanwhile gives no frames until it is mapped again.
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/linux_forms.hpp"
#include "platform/screen_capture_thread.hpp"
#include "x11/x11_connection.hpp"

namespace platform::linux_forms {
namespace {

using Clock = std::chrono::steady_clock;

std::string graphics_error(const std::string& text) { return "Graphics capture error: " + text; }

std::string x_error_text(const char* what, int error_code, int request_code, int minor_code) {
  return std::string(what) + " failed (X error " + std::to_string(error_code) + ", request " +
         std::to_string(request_code) + "." + std::to_string(minor_code) + ")";
}

std::string x_error_text(const char* what, const x11::ProtocolError& error) {
  return x_error_text(what, error.error_code, error.request_code, error.minor_code);
}

// A reply of XCB with its error, both freed with it.
template <typename Reply>
struct XcbReply {
  Reply* reply = nullptr;
  xcb_generic_error_t* error = nullptr;
  XcbReply() = default;
  XcbReply(const XcbReply&) = delete;
  XcbReply& operator=(const XcbReply&) = delete;
  ~XcbReply() {
    std::free(reply);
    std::free(error);
  }
};

constexpr const char* UNREADABLE_PIXELS = "the display's pixels are not 32-bit blue, green, red";
constexpr const char* CONNECTION_LOST = "the connection to the X server was lost";

// Whether images of this visual come as 32-bit little-endian words of blue, green, red, the one
// layout frames carry: a display of depth 30, say, never can, so it is refused at the start
// instead of failing on the first frame. Asks the server nothing (the formats came with the
// connection).
bool readable_pixels(::Display* display, const Visual* visual, int depth) {
  if (visual == nullptr || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
    return false;
  }
  if (ImageByteOrder(display) != LSBFirst) return false;
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  bool found = false;
  for (int i = 0; formats != nullptr && i < count; ++i) {
    if (formats[i].depth == depth && formats[i].bits_per_pixel == 32) found = true;
  }
  if (formats != nullptr) XFree(formats);
  return found;
}

// One XShm image, re-made when the size changes.
class ShmImage {
 public:
  explicit ShmImage(::Display* display) : display_(display) {}
  ~ShmImage() { reset(); }
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  XImage* image() const { return image_; }
  ShmSeg segment() const { return info_.shmseg; }
  bool matches(std::uint32_t width, std::uint32_t height) const {
    return image_ != nullptr && static_cast<std::uint32_t>(image_->width) == width &&
           static_cast<std::uint32_t>(image_->height) == height;
  }

  Result<void> create(x11::Connection& connection, Visual* visual, int depth, std::uint32_t width, std::uint32_t height) {
    reset();
    x11::ErrorTrap trap(connection);
    image_ = XShmCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info_, width, height);
    if (image_ == nullptr) return make_error(graphics_error("cannot create a shared-memory image"));
    if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst || image_->red_mask != 0xFF0000 ||
        image_->green_mask != 0xFF00 || image_->blue_mask != 0xFF) {
      reset();
      return make_error(graphics_error(UNREADABLE_PIXELS));
    }
    const std::size_t bytes = static_cast<std::size_t>(image_->bytes_per_line) * height;
    info_.shmid = shmget(IPC_PRIVATE, std::max<std::size_t>(bytes, 1), IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      reset();
      return make_error(graphics_error(std::string("shmget: ") + std::strerror(errno)));
    }
    info_.shmaddr = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
      info_.shmaddr = nullptr;
      reset();
      return make_error(graphics_error(std::string("shmat: ") + std::strerror(errno)));
    }
    image_->data = info_.shmaddr;
    info_.readOnly = False;
    const Bool attached = XShmAttach(display_, &info_);
    const auto error = trap.check();
    // Removed now, it lives exactly as long as the server and this process keep it attached.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (!attached || error) {
      reset();
      return make_error(graphics_error(error ? x_error_text("XShmAttach", *error) : "XShmAttach failed"));
    }
    attached_ = true;
    std::memset(info_.shmaddr, 0, bytes);
    return ok();
  }

  void reset() {
    if (attached_) XShmDetach(display_, &info_);
    attached_ = false;
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
    info_ = XShmSegmentInfo{};
  }

 private:
  ::Display* display_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

// The cursor's image as XFixes last gave it: premultiplied ARGB words, row by row.
struct CursorImage {
  std::vector<std::uint32_t> pixels;
  int width = 0;
  int height = 0;
  int xhot = 0;
  int yhot = 0;
};

CursorImage copy_cursor(const XFixesCursorImage& cursor) {
  CursorImage copy;
  copy.width = cursor.width;
  copy.height = cursor.height;
  copy.xhot = cursor.xhot;
  copy.yhot = cursor.yhot;
  copy.pixels.resize(static_cast<std::size_t>(cursor.width) * cursor.height);
  for (std::size_t i = 0; i < copy.pixels.size(); ++i) copy.pixels[i] = static_cast<std::uint32_t>(cursor.pixels[i]);
  return copy;
}

// Draws the cursor image, premultiplied ARGB, over the image at (x, y) of the image.
void draw_cursor(XImage& image, const CursorImage& cursor, int x, int y) {
  for (int row = 0; row < cursor.height; ++row) {
    const int ty = y + row;
    if (ty < 0 || ty >= image.height) continue;
    auto* line = reinterpret_cast<std::uint8_t*>(image.data) + static_cast<std::size_t>(ty) * image.bytes_per_line;
    for (int column = 0; column < cursor.width; ++column) {
      const int tx = x + column;
      if (tx < 0 || tx >= image.width) continue;
      const std::uint32_t argb = cursor.pixels[static_cast<std::size_t>(row) * cursor.width + column];
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* pixel = line + static_cast<std::size_t>(tx) * 4;
      const std::uint32_t keep = 255 - alpha;
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t source = (argb >> (8 * c)) & 0xFF;  // blue, green, red
        pixel[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, source + (pixel[c] * keep + 127) / 255));
      }
    }
  }
}

struct MonitorRect {
  int x = 0;
  int y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The capture thread's wake-up, which stands for the quit message. The stop may still hold it
// after the capture thread has ended, so it is shared.
class WakeEvent {
 public:
  WakeEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeEvent() {
    if (fd_ >= 0) close(fd_);
  }
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  int fd() const { return fd_; }
  bool post() const {
    const std::uint64_t one = 1;
    if (fd_ < 0) return false;
    if (write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
    // A full counter is a wake-up already pending.
    return errno == EAGAIN;
  }
  void drain() const {
    std::uint64_t count = 0;
    (void)read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

class X11Capture;

class X11Frame final : public ScreenFrame {
 public:
  explicit X11Frame(X11Capture& capture) : capture_(capture) {}
  Result<ScreenPixels> map() override;
  bool mapped() const { return mapped_; }

 private:
  X11Capture& capture_;
  bool mapped_ = false;
};

class X11Capture {
 public:
  X11Capture(std::shared_ptr<x11::Connection> connection, ScreenCaptureSettings settings, std::shared_ptr<WakeEvent> wake)
      : connection_(std::move(connection)), display_(connection_->display()), xcb_(XGetXCBConnection(display_)),
        settings_(settings), image_(display_), wake_(std::move(wake)) {}

  ~X11Capture() {
    if (pointer_query_) xcb_discard_reply(xcb_, pointer_query_->sequence);
    x11::ErrorTrap trap(*connection_);
    image_.reset();
    if (pixmap_ != None) XFreePixmap(display_, pixmap_);
    if (damage_ != None) XDamageDestroy(display_, damage_);
    if (redirected_) XCompositeUnredirectWindow(display_, window_, CompositeRedirectAutomatic);
    if (window_ != None && settings_.source.kind == ScreenCaptureKind::Window) XSelectInput(display_, window_, NoEventMask);
    (void)trap.check();
  }

  Result<void> open() {
    if (wake_->fd() < 0) return make_error(graphics_error(std::string("eventfd: ") + std::strerror(errno)));
    int major = 0;
    int minor = 0;
    Bool pixmaps = False;
    int error_base = 0;
    if (!XShmQueryVersion(display_, &major, &minor, &pixmaps)) return make_error(SCREEN_CAPTURE_UNSUPPORTED);
    if (!XDamageQueryExtension(display_, &damage_event_, &error_base)) return make_error(SCREEN_CAPTURE_UNSUPPORTED);
    major = 1;
    minor = 1;
    if (!XDamageQueryVersion(display_, &major, &minor)) return make_error(SCREEN_CAPTURE_UNSUPPORTED);
    if (!XFixesQueryExtension(display_, &fixes_event_, &error_base)) {
      return make_error(settings_.capture_cursor ? SCREEN_CAPTURE_CURSOR_UNSUPPORTED : SCREEN_CAPTURE_UNSUPPORTED);
    }
    major = 4;
    minor = 0;
    XFixesQueryVersion(display_, &major, &minor);
    // Asked once here, so that the first grab through XCB does not wait for it.
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(xcb_, &xcb_shm_id);
    if (shm == nullptr || !shm->present) return make_error(SCREEN_CAPTURE_UNSUPPORTED);
    if (settings_.capture_cursor) {
      XFixesSelectCursorInput(display_, connection_->root(), XFixesDisplayCursorNotifyMask);
    }
    return settings_.source.kind == ScreenCaptureKind::Monitor ? open_monitor() : open_window();
  }

  Result<void> run(ScreenCaptureSink& sink, CaptureThreadContext& context) {
    const auto poll_interval = settings_.poll_interval > std::chrono::nanoseconds::zero()
                                   ? settings_.poll_interval
                                   : std::chrono::nanoseconds(std::chrono::milliseconds(16));
    const auto retry_interval = std::max<std::chrono::nanoseconds>(poll_interval / 10, std::chrono::milliseconds(1));
    // A grab asks where the pointer is too, so while frames come the pointer needs no poll of
    // its own; half an interval more lets a frame that is a little late take the poll's place.
    const auto poll_after_grab = poll_interval + poll_interval / 2;
    // The loop's one trap: every error of its requests lands here, and is read from the replies.
    x11::ErrorTrap trap(*connection_);
    trap_ = &trap;
    struct Untrap {
      X11Capture& capture;
      ~Untrap() { capture.trap_ = nullptr; }
    } untrap{*this};
    auto next_poll = Clock::now();
    std::optional<Clock::time_point> last_offer;
    due_ = true;  // the first frame at once
    while (!context.halted()) {
      if (auto closed = handle_events(); closed) {
        // A lost server is the capture failing, which the sink hears of from the thread.
        if (*closed) sink.closed();
        return *closed;
      }
      take_pointer_answer();
      const auto now = Clock::now();
      const bool spaced = !last_offer || now - *last_offer >= settings_.min_update_interval;
      const bool offer = due_ && viewable_ && spaced;
      if (settings_.capture_cursor && now >= next_poll && !offer) {
        poll_pointer();
        next_poll = now + poll_interval;
      }
      bool waiting_for_retry = false;
      if (offer) {
        if (auto ready = prepare(); !ready) return ready;
        X11Frame frame(*this);
        last_offer = now;
        if (Result<void> handled = sink.frame(frame); !handled) {
          return make_error(SCREEN_CAPTURE_HANDLER_ERROR_PREFIX + handled.message());
        }
        due_ = !frame.mapped();
        waiting_for_retry = due_;
        if (settings_.capture_cursor && frame.mapped()) next_poll = now + poll_after_grab;
      }
      wait(due_ && viewable_, waiting_for_retry || !spaced ? retry_interval : poll_interval, next_poll);
    }
    return ok();
  }

  // The grab, with the pointer's place (and a window's, for the cursor) asked in the same round
  // trip: the requests go out together and the grab's reply comes after theirs.
  Result<ScreenPixels> grab() {
    if (image_.image() == nullptr) return make_error(graphics_error("no image to read into"));
    if (connection_->broken()) return make_error(graphics_error(CONNECTION_LOST));
    XImage* image = image_.image();
    const bool window = settings_.source.kind == ScreenCaptureKind::Window;
    const bool cursor = settings_.capture_cursor;
    xcb_query_pointer_cookie_t pointer_cookie{};
    xcb_translate_coordinates_cookie_t origin_cookie{};
    if (cursor) {
      pointer_cookie = xcb_query_pointer(xcb_, static_cast<xcb_window_t>(connection_->root()));
      if (window) {
        origin_cookie = xcb_translate_coordinates(xcb_, static_cast<xcb_window_t>(window_),
                                                  static_cast<xcb_window_t>(connection_->root()), 0, 0);
      }
    }
    const Drawable drawable = window ? pixmap_ : connection_->root();
    const xcb_shm_get_image_cookie_t image_cookie = xcb_shm_get_image(
        xcb_, static_cast<xcb_drawable_t>(drawable), static_cast<std::int16_t>(window ? 0 : monitor_.x),
        static_cast<std::int16_t>(window ? 0 : monitor_.y), static_cast<std::uint16_t>(image->width),
        static_cast<std::uint16_t>(image->height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
        static_cast<xcb_shm_seg_t>(image_.segment()), 0);
    // A new cursor image is asked last, so its wait is the grab's too.
    const bool waited = cursor && cursor_stale_;
    if (waited) refresh_cursor();
    XcbReply<xcb_shm_get_image_reply_t> read;
    read.reply = xcb_shm_get_image_reply(xcb_, image_cookie, &read.error);
    if (!waited) x11::count_round_trip();
    if (read.reply == nullptr) {
      if (connection_->broken() || xcb_connection_has_error(xcb_) != 0) {
        return make_error(graphics_error(CONNECTION_LOST));
      }
      // The window was unmapped or went away under the request: its last image stands, and
      // the events that follow say which it was.
      if (window) {
        check_window_ = true;
      } else {
        return make_error(graphics_error(read.error != nullptr
                                             ? x_error_text("XShmGetImage", read.error->error_code, read.error->major_code,
                                                            read.error->minor_code)
                                             : "XShmGetImage failed"));
      }
    }
    if (cursor) {
      // Both replies came before the grab's: no further wait.
      XcbReply<xcb_query_pointer_reply_t> pointer;
      pointer.reply = xcb_query_pointer_reply(xcb_, pointer_cookie, &pointer.error);
      XcbReply<xcb_translate_coordinates_reply_t> origin;
      if (window) origin.reply = xcb_translate_coordinates_reply(xcb_, origin_cookie, &origin.error);
      if (pointer.reply != nullptr) {
        pointer_ = std::make_pair(int{pointer.reply->root_x}, int{pointer.reply->root_y});
        int origin_x = monitor_.x;
        int origin_y = monitor_.y;
        if (window) {
          origin_x = origin.reply != nullptr ? origin.reply->dst_x : 0;
          origin_y = origin.reply != nullptr ? origin.reply->dst_y : 0;
        }
        if (read.reply != nullptr && pointer.reply->same_screen && (!window || origin.reply != nullptr)) {
          draw_cursor(*image, cursor_, pointer_->first - cursor_.xhot - origin_x,
                      pointer_->second - cursor_.yhot - origin_y);
        }
      }
    }
    ScreenPixels pixels;
    pixels.pixels = reinterpret_cast<const std::uint8_t*>(image->data);
    pixels.width = static_cast<std::uint32_t>(image->width);
    pixels.height = static_cast<std::uint32_t>(image->height);
    pixels.stride = static_cast<std::size_t>(image->bytes_per_line);
    pixels.length = pixels.stride * pixels.height;
    pixels.alpha_undefined = true;
    return pixels;
  }

 private:
  Result<void> open_monitor() {
    int event_base = 0;
    int error_base = 0;
    if (!XRRQueryExtension(display_, &event_base, &error_base)) {
      if (settings_.source.handle != connection_->root()) return make_error(SCREEN_CAPTURE_ITEM_FAILED);
    } else {
      randr_event_ = event_base;
      XRRSelectInput(display_, connection_->root(), RRScreenChangeNotifyMask);
    }
    Screen* screen = ScreenOfDisplay(display_, connection_->screen());
    if (!readable_pixels(display_, DefaultVisualOfScreen(screen), DefaultDepthOfScreen(screen))) {
      return make_error(graphics_error(UNREADABLE_PIXELS));
    }
    window_ = connection_->root();
    auto rect = find_monitor();
    if (!rect) return make_error(SCREEN_CAPTURE_ITEM_FAILED);
    monitor_ = *rect;
    x11::ErrorTrap trap(*connection_);
    damage_ = XDamageCreate(display_, connection_->root(), XDamageReportNonEmpty);
    if (trap.check()) return make_error(SCREEN_CAPTURE_ITEM_FAILED);
    viewable_ = true;
    return ok();
  }

  std::optional<MonitorRect> find_monitor() {
    x11::ErrorTrap trap(*connection_);
    Screen* screen = ScreenOfDisplay(display_, connection_->screen());
    if (settings_.source.handle == connection_->root()) {
      return MonitorRect{0, 0, static_cast<std::uint32_t>(WidthOfScreen(screen)),
                         static_cast<std::uint32_t>(HeightOfScreen(screen))};
    }
    if (randr_event_ < 0) return std::nullopt;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display_, connection_->root(), True, &count);
    x11::count_round_trip();
    std::optional<MonitorRect> found;
    for (int i = 0; monitors != nullptr && i < count; ++i) {
      if (monitors[i].name == settings_.source.handle && monitors[i].width > 0 && monitors[i].height > 0) {
        found = MonitorRect{monitors[i].x, monitors[i].y, static_cast<std::uint32_t>(monitors[i].width),
                            static_cast<std::uint32_t>(monitors[i].height)};
      }
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    if (trap.check()) return std::nullopt;
    return found;
  }

  Result<void> open_window() {
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XCompositeQueryExtension(display_, &event_base, &error_base) || !XCompositeQueryVersion(display_, &major, &minor) ||
        (major == 0 && minor < 2)) {
      return make_error(SCREEN_CAPTURE_UNSUPPORTED);
    }
    window_ = static_cast<::Window>(settings_.source.handle);
    x11::ErrorTrap trap(*connection_);
    XWindowAttributes attributes{};
    if (window_ == None || !XGetWindowAttributes(display_, window_, &attributes) || trap.check()) {
      return make_error(SCREEN_CAPTURE_ITEM_FAILED);
    }
    if (!readable_pixels(display_, attributes.visual, attributes.depth)) return make_error(graphics_error(UNREADABLE_PIXELS));
    XSelectInput(display_, window_, StructureNotifyMask);
    XCompositeRedirectWindow(display_, window_, CompositeRedirectAutomatic);
    redirected_ = true;
    damage_ = XDamageCreate(display_, window_, XDamageReportNonEmpty);
    if (trap.check()) return make_error(SCREEN_CAPTURE_ITEM_FAILED);
    // Asked again now that its changes are followed, so that none falls in between.
    if (!XGetWindowAttributes(display_, window_, &attributes) || trap.check()) return make_error(SCREEN_CAPTURE_ITEM_FAILED);
    visual_ = attributes.visual;
    depth_ = attributes.depth;
    window_size_ = {static_cast<std::uint32_t>(attributes.width), static_cast<std::uint32_t>(attributes.height)};
    viewable_ = attributes.map_state == IsViewable;
    rename_ = true;
    return ok();
  }

  // Gives the Closed outcome (success) once the captured window or monitor is gone, or the failure
  // once the server is.
  std::optional<Result<void>> handle_events() {
    if (connection_->broken()) return Result<void>(make_error(graphics_error(CONNECTION_LOST)));
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == damage_event_ + XDamageNotify) {
        // Not waited for: a damage gone with its window fails into the loop's trap, unread.
        XDamageSubtract(display_, damage_, None, None);
        due_ = true;
        continue;
      }
      if (event.type == fixes_event_ + XFixesCursorNotify) {
        cursor_stale_ = true;
        if (settings_.capture_cursor) due_ = true;
        continue;
      }
      if (randr_event_ >= 0 && event.type == randr_event_ + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        auto rect = find_monitor();
        if (!rect) return Result<void>();
        if (rect->width != monitor_.width || rect->height != monitor_.height) rename_ = true;
        monitor_ = *rect;
        due_ = true;
        continue;
      }
      if (settings_.source.kind != ScreenCaptureKind::Window) continue;
      switch (event.type) {
        case DestroyNotify:
          if (event.xdestroywindow.window == window_) return Result<void>();
          break;
        case UnmapNotify:
          if (event.xunmap.window == window_) viewable_ = false;
          break;
        case MapNotify:
          if (event.xmap.window == window_) {
            viewable_ = true;
            rename_ = true;
            due_ = true;
          }
          break;
        case ReparentNotify:
          if (event.xreparent.window == window_) rename_ = true;
          break;
        case ConfigureNotify:
          if (event.xconfigure.window == window_) {
            const WindowSize size{static_cast<std::uint32_t>(event.xconfigure.width),
                                  static_cast<std::uint32_t>(event.xconfigure.height)};
            if (size.width != window_size_.width || size.height != window_size_.height) rename_ = true;
            window_size_ = size;
            due_ = true;
          }
          break;
        default:
          break;
      }
    }
    if (check_window_) {
      check_window_ = false;
      const unsigned long from = trap_->next_serial();
      XWindowAttributes attributes{};
      const Status got = XGetWindowAttributes(display_, window_, &attributes);
      x11::count_round_trip();
      if (!got || trap_->caught_since(from)) return Result<void>();
      viewable_ = attributes.map_state == IsViewable;
      rename_ = true;
    }
    return std::nullopt;
  }

  // The pixmap and the image for the current size, before a frame is offered.
  Result<void> prepare() {
    if (settings_.source.kind == ScreenCaptureKind::Monitor) {
      if (!rename_ && image_.matches(monitor_.width, monitor_.height)) return ok();
      rename_ = false;
      Screen* screen = ScreenOfDisplay(display_, connection_->screen());
      return image_.create(*connection_, DefaultVisualOfScreen(screen), DefaultDepthOfScreen(screen), monitor_.width,
                           monitor_.height);
    }
    if (!rename_) return ok();
    rename_ = false;
    const unsigned long from = trap_->next_serial();
    if (pixmap_ != None) XFreePixmap(display_, pixmap_);
    pixmap_ = XCompositeNameWindowPixmap(display_, window_);
    Window root = None;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    const Status got = XGetGeometry(display_, pixmap_, &root, &x, &y, &width, &height, &border, &depth);
    x11::count_round_trip();
    if (!got || trap_->caught_since(from)) {
      // Unmapped between its event and now: no frame until it is mapped again.
      pixmap_ = None;
      check_window_ = true;
      viewable_ = false;
      return ok();
    }
    if (image_.matches(width, height)) return ok();
    return image_.create(*connection_, visual_, static_cast<int>(depth), width, height);
  }

  // The poll asks and does not wait: the answer is read once it has come (take_pointer_answer),
  // so a frame that only the pointer's move makes costs the grab's round trip alone, and a
  // pointer at rest costs no wait at all.
  void poll_pointer() {
    if (connection_->broken() || pointer_query_) return;
    pointer_query_ = xcb_query_pointer(xcb_, static_cast<xcb_window_t>(connection_->root()));
    xcb_flush(xcb_);
  }

  void take_pointer_answer() {
    if (!pointer_query_ || connection_->broken()) return;
    XcbReply<xcb_query_pointer_reply_t> pointer;
    void* reply = nullptr;
    if (xcb_poll_for_reply(xcb_, pointer_query_->sequence, &reply, &pointer.error) == 0) return;
    pointer_query_.reset();
    pointer.reply = static_cast<xcb_query_pointer_reply_t*>(reply);
    if (pointer.reply == nullptr) return;
    const int x = pointer.reply->root_x;
    const int y = pointer.reply->root_y;
    if (pointer_ && (pointer_->first != x || pointer_->second != y)) due_ = true;
    pointer_ = std::make_pair(x, y);
  }

  void refresh_cursor() {
    cursor_stale_ = false;
    XFixesCursorImage* image = XFixesGetCursorImage(display_);
    x11::count_round_trip();
    if (image == nullptr) {
      cursor_ = CursorImage{};
      return;
    }
    cursor_ = copy_cursor(*image);
    XFree(image);
  }

  void wait(bool retrying, std::chrono::nanoseconds retry, Clock::time_point next_poll) {
    XFlush(display_);
    if (XPending(display_) > 0) return;
    // Reading events may have read the pointer's answer off the socket too: then nothing would
    // wake the poll below for it.
    const bool was_due = due_;
    take_pointer_answer();
    if (due_ && !was_due) return;
    int timeout_ms = -1;
    const auto now = Clock::now();
    if (retrying) {
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(retry).count());
    }
    if (settings_.capture_cursor) {
      const auto until_poll = std::chrono::ceil<std::chrono::milliseconds>(std::max(next_poll - now, Clock::duration::zero()));
      const int poll_ms = static_cast<int>(until_poll.count());
      timeout_ms = timeout_ms < 0 ? poll_ms : std::min(timeout_ms, poll_ms);
    }
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_->fd(), POLLIN, 0}};
    (void)::poll(fds, 2, timeout_ms);
    if (fds[1].revents & POLLIN) wake_->drain();
  }

  struct WindowSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };

  std::shared_ptr<x11::Connection> connection_;
  ::Display* display_;
  xcb_connection_t* xcb_;
  ScreenCaptureSettings settings_;
  ShmImage image_;
  std::shared_ptr<WakeEvent> wake_;
  int damage_event_ = 0;
  int fixes_event_ = 0;
  int randr_event_ = -1;
  x11::ErrorTrap* trap_ = nullptr;  // the loop's, while it runs
  CursorImage cursor_;
  bool cursor_stale_ = true;
  ::Window window_ = None;
  Damage damage_ = None;
  Pixmap pixmap_ = None;
  bool redirected_ = false;
  Visual* visual_ = nullptr;
  int depth_ = 24;
  WindowSize window_size_;
  MonitorRect monitor_;
  bool viewable_ = false;
  bool rename_ = false;
  bool due_ = false;
  bool check_window_ = false;
  std::optional<std::pair<int, int>> pointer_;
  std::optional<xcb_query_pointer_cookie_t> pointer_query_;  // a poll whose answer is not read yet
};

Result<ScreenPixels> X11Frame::map() {
  mapped_ = true;
  return capture_.grab();
}

class X11ScreenCapture final : public ScreenCapture {
 public:
  Result<std::unique_ptr<ScreenCaptureSession>> start(ScreenCaptureSettings settings,
                                                      ScreenCaptureSinkFactory make_sink) override {
    return start_capture_thread(
        "pelora-capture", std::move(make_sink),
        [settings](CaptureThreadContext& context) -> Result<void> {
          std::unique_ptr<ScreenCaptureSink> sink = context.make_sink();
          auto connection = x11::Connection::open();
          if (!connection) return make_error(graphics_error(connection.message()));
          auto wake = std::make_shared<WakeEvent>();
          X11Capture capture(std::move(*connection), settings, wake);
          if (auto opened = capture.open(); !opened) return opened;
          context.set_waker([wake] { return wake->post() ? CaptureWake::Woken : CaptureWake::Failed; });
          context.started();
          return capture.run(*sink, context);
        },
        SCREEN_CAPTURE_START_TIMEOUT);
  }
};

}  // namespace

std::shared_ptr<ScreenCapture> x11_screen_capture() { return std::make_shared<X11ScreenCapture>(); }

}  // namespace platform::linux_forms
