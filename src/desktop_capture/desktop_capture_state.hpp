#pragma once
// The capture subsystem's managed state: one per process, created empty at start-up.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace pelora::desktop_capture {

class DesktopCaptureState {
 public:
  DesktopCaptureState() = default;

  bool empty() const {
    std::lock_guard lock(mutex_);
    return !active_session_id_ && picker_sessions_ == 0 && previews_in_flight_ == 0;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> active_session_id_;
  std::size_t picker_sessions_ = 0;
  std::size_t previews_in_flight_ = 0;
};

}  // namespace pelora::desktop_capture
