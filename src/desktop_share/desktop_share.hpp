#pragma once
// File sharing: the page hands over a file (the raw request body) and its name (header
// `x-pelora-file-name`, base64 of the UTF-8 name); the program writes it into the share outbox
// on the blocking pool and has the main thread show the share sheet with it. One share runs at a
// time. The answer is "opened" once the sheet has taken the file, "share_failed" in every other
// case.
#include <atomic>
#include <cstddef>

#include "host/invoke.hpp"

namespace pelora::desktop_share {

inline constexpr std::size_t SHARE_MAX_BYTES = 33'554'432;
inline constexpr int SHARE_REPLY_TIMEOUT_SECS = 10;
inline constexpr const char* share_name_header = "x-pelora-file-name";

// Set while a share runs; only the destruction of its `ShareBusyGuard` clears it.
extern std::atomic<bool> share_in_progress;

class ShareBusyGuard {
 public:
  ShareBusyGuard() = default;
  ShareBusyGuard(const ShareBusyGuard&) = delete;
  ShareBusyGuard& operator=(const ShareBusyGuard&) = delete;
  ~ShareBusyGuard() { share_in_progress.store(false, std::memory_order_release); }
};

// Asynchronous command (a runtime worker): answers "opened" or "share_failed".
void desktop_share_file(host::Invoke& call);

}  // namespace pelora::desktop_share
