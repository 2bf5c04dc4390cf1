#pragma once
// A process table that the test writes: names as raw bytes, image paths and start times that may
// be missing, a snapshot that can fail, and counts of what the program asked.
#include <functional>
#include <map>
#include <mutex>

#include "platform/processes.hpp"

namespace platform::sim {

struct SimProcess {
  std::uint32_t pid = 0;
  std::string executable_name;
  std::optional<std::filesystem::path> image_path;
  std::optional<std::chrono::system_clock::time_point> start_time;
};

class SimProcesses final : public Processes {
 public:
  std::optional<std::vector<ProcessSnapshotEntry>> snapshot() override;
  std::optional<std::filesystem::path> process_image_path(std::uint32_t pid) override;
  std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) override;

  // Replaces the table; the snapshot lists the processes in this order.
  void set(std::vector<SimProcess> processes);
  void add(SimProcess process);
  void remove(std::uint32_t pid);
  // While set, the snapshot gives nothing.
  void fail_snapshot(bool fail);
  // Every snapshot and query waits until this returns (a slow system); none: no wait.
  void hold_queries(std::function<void()> wait);
  // How often the image path and start time were asked, over all processes.
  std::size_t image_path_queries() const;
  std::size_t start_time_queries() const;

 private:
  void wait_if_held();
  const SimProcess* find(std::uint32_t pid) const;
  void reindex();

  mutable std::mutex mutex_;
  std::vector<SimProcess> processes_;
  std::map<std::uint32_t, std::size_t> index_;
  bool fail_snapshot_ = false;
  std::function<void()> hold_;
  std::size_t image_path_queries_ = 0;
  std::size_t start_time_queries_ = 0;
};

}  // namespace platform::sim
