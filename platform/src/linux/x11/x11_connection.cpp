#include "x11/x11_connection.hpp"

#include <X11/Xatom.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_set>

namespace platform::x11 {

namespace {

// The innermost trap of this thread; outer ones are linked from it.
thread_local ErrorTrap* innermost_trap = nullptr;
thread_local std::uint64_t round_trips = 0;

std::mutex handler_mutex;
XErrorHandler previous_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;

// The displays of our connections, whose loss is theirs to report. A display closed by one
// thread may come back at the same address from another's open before it leaves the set.
std::mutex displays_mutex;
std::unordered_multiset<::Display*> our_displays;

std::mutex shared_mutex;
std::shared_ptr<Connection> shared_connection;

}  // namespace

int trap_handler(::Display* display, XErrorEvent* event);

namespace {
// Xlib's own handler of a lost server ends the process before the connection's exit handler is
// asked. On our displays it returns instead, so that the exit handler marks the connection
// broken; any other display's loss goes where it went before (GDK's handler for its display).
int io_error_handler(::Display* display) {
  {
    std::lock_guard lock(displays_mutex);
    if (our_displays.count(display) != 0) return 0;
  }
  XIOErrorHandler chained = nullptr;
  {
    std::lock_guard lock(handler_mutex);
    chained = previous_io_handler;
  }
  if (chained != nullptr) return chained(display);
  std::fprintf(stderr, "X connection to %s broken\n", DisplayString(display));
  std::exit(1);
}

// GDK (or anyone else) may have put its own handlers in since our last trap: put ours back on
// top, keeping theirs for the errors of their displays.
void install_trap_handler() {
  std::lock_guard lock(handler_mutex);
  XErrorHandler before = XSetErrorHandler(trap_handler);
  if (before != trap_handler) previous_handler = before;
  XIOErrorHandler io_before = XSetIOErrorHandler(io_error_handler);
  if (io_before != io_error_handler) previous_io_handler = io_before;
}
}  // namespace

std::uint64_t round_trips_of_this_thread() { return round_trips; }
void count_round_trip() { ++round_trips; }

int trap_handler(::Display* display, XErrorEvent* event) {
  for (ErrorTrap* trap = innermost_trap; trap != nullptr; trap = trap->outer_) {
    if (trap->connection_.display() != display) continue;
    if (trap->errors_.size() == ErrorTrap::kept_errors) trap->errors_.erase(trap->errors_.begin());
    trap->errors_.push_back(ProtocolError{event->error_code, event->request_code, event->minor_code,
                                          event->resourceid, event->serial});
    return 0;
  }
  XErrorHandler chained = nullptr;
  {
    std::lock_guard lock(handler_mutex);
    chained = previous_handler;
  }
  // Xlib's own default handler ends the process; an error outside our traps is not worth that.
  if (chained != nullptr && display != nullptr) {
    bool ours = false;
    {
      std::lock_guard lock(shared_mutex);
      ours = shared_connection && shared_connection->display() == display;
    }
    if (!ours) return chained(display, event);
  }
  std::fprintf(stderr, "X error %d on request %d.%d (resource 0x%lx) outside a trap; ignored\n",
               event->error_code, event->request_code, event->minor_code, event->resourceid);
  return 0;
}

Connection::Connection(::Display* display)
    : display_(display), root_(DefaultRootWindow(display)), screen_(DefaultScreen(display)) {
  {
    std::lock_guard lock(displays_mutex);
    our_displays.insert(display_);
  }
  install_trap_handler();
  XSetIOErrorExitHandler(display_, &Connection::on_io_error_exit, this);
}

Connection::~Connection() {
  // A lost connection's socket is still ours to close; XCloseDisplay does no round trip then.
  XCloseDisplay(display_);
  std::lock_guard lock(displays_mutex);
  our_displays.erase(our_displays.find(display_));
}

void Connection::on_io_error_exit(::Display*, void* self) {
  // Returning instead of exiting leaves the display marked as failed: Xlib answers every further
  // request at once, and we stop using it.
  static_cast<Connection*>(self)->broken_.store(true);
}

Result<std::shared_ptr<Connection>> Connection::open(const std::string& display_name) {
  XInitThreads();
  const char* name = display_name.empty() ? nullptr : display_name.c_str();
  ::Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    const char* shown = name != nullptr ? name : std::getenv("DISPLAY");
    return make_error(std::string("cannot open the X display ") + (shown != nullptr ? shown : "(DISPLAY not set)"));
  }
  return std::shared_ptr<Connection>(new Connection(display));
}

Result<std::shared_ptr<Connection>> Connection::shared() {
  std::lock_guard lock(shared_mutex);
  if (shared_connection && !shared_connection->broken()) return shared_connection;
  auto opened = open();
  if (!opened) return opened.error();
  shared_connection = opened.value();
  return shared_connection;
}

Atom Connection::atom(std::string_view name) {
  std::string key(name);
  {
    std::lock_guard lock(atoms_mutex_);
    auto found = atoms_.find(key);
    if (found != atoms_.end()) return found->second;
  }
  // Asked with the cache unlocked: the request takes the display lock, which a thread inside an
  // ErrorTrap holds while it comes here for an atom of its own. Holding the cache across the
  // request deadlocked those two threads (and every later user of the connection).
  Atom value = XInternAtom(display_, key.c_str(), False);
  if (value != None) {
    std::lock_guard lock(atoms_mutex_);
    atoms_.emplace(std::move(key), value);
  }
  return value;
}

bool Connection::has_extension(const char* name) {
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(display_, name, &opcode, &event, &error) != 0;
}

ErrorTrap::ErrorTrap(Connection& connection) : connection_(connection), outer_(innermost_trap) {
  install_trap_handler();
  XLockDisplay(connection_.display());
  innermost_trap = this;
}

ErrorTrap::~ErrorTrap() {
  // Errors of requests still in flight must arrive while this trap can take them.
  if (!connection_.broken()) {
    XSync(connection_.display(), False);
    count_round_trip();
  }
  innermost_trap = outer_;
  XUnlockDisplay(connection_.display());
}

std::optional<ProtocolError> ErrorTrap::check() {
  if (!connection_.broken()) {
    XSync(connection_.display(), False);
    count_round_trip();
  }
  return caught();
}

std::optional<ProtocolError> ErrorTrap::caught() {
  std::optional<ProtocolError> error;
  if (!errors_.empty()) error = errors_.front();
  errors_.clear();
  if (connection_.broken() && !error) error = ProtocolError{};
  return error;
}

unsigned long ErrorTrap::next_serial() const { return NextRequest(connection_.display()); }

std::optional<ProtocolError> ErrorTrap::caught_since(unsigned long serial) {
  std::optional<ProtocolError> error;
  for (const ProtocolError& kept : errors_) {
    // Serials wrap around; the difference tells which came first.
    if (static_cast<long>(kept.serial - serial) >= 0) {
      error = kept;
      break;
    }
  }
  errors_.clear();
  if (connection_.broken() && !error) error = ProtocolError{};
  return error;
}

std::optional<Property> read_property(Connection& connection, ::Window window, Atom property,
                                      Atom type, std::size_t max_bytes) {
  if (connection.broken() || window == None || property == None) return std::nullopt;
  ErrorTrap trap(connection);
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  long length = static_cast<long>((max_bytes + 3) / 4);
  int status = XGetWindowProperty(connection.display(), window, property, 0, length, False, type,
                                  &actual_type, &actual_format, &count, &remaining, &data);
  bool failed = trap.caught().has_value() || status != Success;
  if (failed || actual_type == None || (type != AnyPropertyType && actual_type != type)) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  Property result;
  result.type = actual_type;
  result.format = actual_format;
  if (data != nullptr) {
    if (actual_format == 32) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      result.items32.assign(items, items + count);
    } else if (actual_format == 16) {
      result.bytes.assign(data, data + count * 2);
    } else {
      result.bytes.assign(data, data + count);
    }
    XFree(data);
  }
  return result;
}

std::vector<unsigned long> read_cardinals(Connection& connection, ::Window window, Atom property,
                                          Atom type) {
  auto value = read_property(connection, window, property, type);
  if (!value || value->format != 32) return {};
  return value->items32;
}

std::optional<unsigned long> read_cardinal(Connection& connection, ::Window window, Atom property,
                                           Atom type) {
  auto items = read_cardinals(connection, window, property, type);
  if (items.empty()) return std::nullopt;
  return items.front();
}

}  // namespace platform::x11
