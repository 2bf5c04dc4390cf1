#pragma once
// The running processes: a snapshot of ids and executable names, and for one process its image
// path and start time (activity list, process icons, capture's window listing).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessSnapshotEntry {
  std::uint32_t pid = 0;
  // The executable's file name as the system gives it (bytes; not always valid UTF-8).
  std::string executable_name;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Every process the system lists now; none when it gives no list at all. Any thread.
  virtual std::optional<std::vector<ProcessSnapshotEntry>> snapshot() = 0;
  // The full path of the process's executable image, exactly as the system gives it; none when
  // the process is gone or cannot be asked. Any thread, no lock.
  virtual std::optional<std::filesystem::path> process_image_path(std::uint32_t pid) = 0;
  // When the process started (it may lie before 1970); none when the process is gone or cannot be
  // asked. Any thread.
  virtual std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) = 0;
};

// The start time in whole Unix seconds: none when it cannot be read or lies before 1970.
inline std::optional<std::uint64_t> process_start_unix_seconds(Processes& processes, std::uint32_t pid) {
  auto started = processes.process_start_time(pid);
  if (!started || started->time_since_epoch().count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(started->time_since_epoch()).count());
}

}  // namespace platform
