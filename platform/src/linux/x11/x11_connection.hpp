#pragma once
// The X11 side of the Linux platform forms: connections, the X error trap and property reads.
//
// Xlib reports protocol errors (a window that vanished between two requests: BadWindow, an
// unmapped window asked for its pixels: BadMatch) to one process-wide handler whose default ends
// the process. Every X call path of ours runs inside an `ErrorTrap`, which turns such errors into
// values for the thread that made the requests; errors outside any trap of ours go to the handler
// that was there before (GDK's, on the program's own display) or are logged and dropped.
//
// A lost server connection makes Xlib end the process too; our connections survive it instead:
// the connection is marked broken, every further request returns at once, and `shared()` opens a
// fresh one on the next use.
#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.hpp"

namespace platform::x11 {

class Connection {
 public:
  // A connection of its own to `display_name` (DISPLAY when empty), for a thread that streams
  // (each capture thread has one).
  static Result<std::shared_ptr<Connection>> open(const std::string& display_name = {});
  // The process's connection for listings and one-shot reads, opened on first use and again
  // after the server went away. Requests on it from several threads are serialised by the
  // display lock, which every `ErrorTrap` holds.
  static Result<std::shared_ptr<Connection>> shared();

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ::Display* display() const { return display_; }
  ::Window root() const { return root_; }
  int screen() const { return screen_; }
  // True once the server connection was lost; nothing on it will answer again.
  bool broken() const { return broken_.load(); }

  // The atom for `name`, interned once per connection. Safe inside and outside an ErrorTrap, from
  // any thread: the cache's lock is never held across a request.
  Atom atom(std::string_view name);
  // Whether the server has the extension (by its protocol name: "RANDR", "X-Resource", ...).
  bool has_extension(const char* name);

 private:
  explicit Connection(::Display* display);
  static void on_io_error_exit(::Display* display, void* self);

  ::Display* display_;
  ::Window root_;
  int screen_;
  std::atomic<bool> broken_{false};
  std::mutex atoms_mutex_;
  std::unordered_map<std::string, Atom> atoms_;
};

// Requests of this thread that waited for the server's answer (a reply, or a sync), on every
// connection: a thread that streams has one connection of its own, and this is what its frames
// cost beyond the bytes. Each call of ours that waits counts itself here.
std::uint64_t round_trips_of_this_thread();
void count_round_trip();

// An X protocol error, as the server reported it.
struct ProtocolError {
  int error_code = 0;     // BadWindow, BadMatch, ...
  int request_code = 0;   // the major opcode of the failed request
  int minor_code = 0;
  unsigned long resource = 0;
  unsigned long serial = 0;  // of the failed request
};

// Catches the protocol errors of this thread's requests on `connection` while it lives, and holds
// the display lock, so no other thread's requests (and errors) are mixed in. Traps nest.
//
// Each error is kept with its request's serial. The server answers requests in order, so once a
// reply has come every error of the requests before it is in: a thread that owns its connection
// learns of its errors from the replies it waits for anyway (`caught_since`), instead of a sync
// after each request.
class ErrorTrap {
 public:
  explicit ErrorTrap(Connection& connection);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has answered every request made so far and gives the first error
  // caught since the trap was set or last checked; the connection being lost counts as an error.
  std::optional<ProtocolError> check();
  // The same without the round trip: errors the replies of this thread already brought.
  std::optional<ProtocolError> caught();
  // The serial the next request will have.
  unsigned long next_serial() const;
  // The first error already in of the requests from `serial` on, without a round trip; complete
  // once a reply to a later request has come. Every error kept so far is dropped.
  std::optional<ProtocolError> caught_since(unsigned long serial);

 private:
  friend int trap_handler(::Display*, XErrorEvent*);
  // Errors nobody asks for (of requests whose outcome does not matter) are not kept for ever.
  static constexpr std::size_t kept_errors = 16;
  Connection& connection_;
  ErrorTrap* outer_;
  std::vector<ProtocolError> errors_;
};

// One window property as the server holds it. For format 32 Xlib hands items out as C longs;
// `items32` holds them, `bytes` the data of formats 8 and 16.
struct Property {
  Atom type = None;
  int format = 0;
  std::vector<unsigned long> items32;
  std::vector<unsigned char> bytes;
};

// The property, or none when the window has no such property, is gone, or it could not be read.
// At most `max_bytes` of it are read.
std::optional<Property> read_property(Connection& connection, ::Window window, Atom property,
                                      Atom type = AnyPropertyType,
                                      std::size_t max_bytes = 1u << 20);

// Helpers on top of read_property for the common shapes.
std::vector<unsigned long> read_cardinals(Connection& connection, ::Window window, Atom property,
                                          Atom type);
std::optional<unsigned long> read_cardinal(Connection& connection, ::Window window, Atom property,
                                           Atom type);

}  // namespace platform::x11
