#pragma once
// The system's quit requests, delivered by the test.
#include <mutex>

#include "platform/quit_signals.hpp"

namespace platform::sim {

class SimQuitSignals final : public QuitSignals {
 public:
  void watch() override;
  void set_handler(std::function<void(std::string_view request)> on_quit) override;
  void stop() override;

  bool watching() const;  // watched and not stopped
  bool stopped() const;
  // Plays a request as the system would; false when no handler took it (the real forms would
  // have ended the process).
  bool deliver(std::string_view request = "SIGTERM");

 private:
  mutable std::mutex mutex_;
  bool watching_ = false;
  bool stopped_ = false;
  std::function<void(std::string_view)> handler_;
};

}  // namespace platform::sim
