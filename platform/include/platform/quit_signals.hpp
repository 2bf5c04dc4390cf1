#pragma once
// The system's requests that the program end (Ctrl-C in its terminal, a polite kill, the session
// ending), taken on a thread of their own so that nothing runs inside the event loop unasked.
#include <functional>
#include <string_view>

namespace platform {

class QuitSignals {
 public:
  virtual ~QuitSignals() = default;
  // Starts taking the requests. Call it on the main thread before any thread that may take them
  // is started, so that every thread inherits what it sets up. Until a handler is set, a request
  // ends the process at once.
  virtual void watch() = 0;
  // Each later request calls `on_quit` with its name ("SIGTERM"), on the watching thread; an empty
  // handler makes requests end the process at once again.
  virtual void set_handler(std::function<void(std::string_view request)> on_quit) = 0;
  // Stops taking the requests and ends the thread that took them, so that none is left running
  // as the process ends; later requests end the process as the system's default does. Once.
  virtual void stop() = 0;
};

}  // namespace platform
