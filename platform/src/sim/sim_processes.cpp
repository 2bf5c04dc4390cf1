#include "platform/sim/sim_processes.hpp"

#include <algorithm>

namespace platform::sim {

void SimProcesses::wait_if_held() {
  std::function<void()> hold;
  {
    std::lock_guard lock(mutex_);
    hold = hold_;
  }
  if (hold) hold();
}

std::optional<std::vector<ProcessSnapshotEntry>> SimProcesses::snapshot() {
  wait_if_held();
  std::lock_guard lock(mutex_);
  if (fail_snapshot_) return std::nullopt;
  std::vector<ProcessSnapshotEntry> entries;
  entries.reserve(processes_.size());
  for (const auto& process : processes_) entries.push_back({process.pid, process.executable_name});
  return entries;
}

std::optional<std::filesystem::path> SimProcesses::process_image_path(std::uint32_t pid) {
  wait_if_held();
  std::lock_guard lock(mutex_);
  ++image_path_queries_;
  const SimProcess* process = find(pid);
  return process ? process->image_path : std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> SimProcesses::process_start_time(std::uint32_t pid) {
  wait_if_held();
  std::lock_guard lock(mutex_);
  ++start_time_queries_;
  const SimProcess* process = find(pid);
  return process ? process->start_time : std::nullopt;
}

void SimProcesses::set(std::vector<SimProcess> processes) {
  std::lock_guard lock(mutex_);
  processes_ = std::move(processes);
  reindex();
}

void SimProcesses::add(SimProcess process) {
  std::lock_guard lock(mutex_);
  processes_.push_back(std::move(process));
  reindex();
}

void SimProcesses::remove(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  std::erase_if(processes_, [pid](const SimProcess& process) { return process.pid == pid; });
  reindex();
}

const SimProcess* SimProcesses::find(std::uint32_t pid) const {
  auto found = index_.find(pid);
  return found == index_.end() ? nullptr : &processes_[found->second];
}

void SimProcesses::reindex() {
  index_.clear();
  for (std::size_t i = 0; i < processes_.size(); ++i) index_.emplace(processes_[i].pid, i);
}

void SimProcesses::fail_snapshot(bool fail) {
  std::lock_guard lock(mutex_);
  fail_snapshot_ = fail;
}

void SimProcesses::hold_queries(std::function<void()> wait) {
  std::lock_guard lock(mutex_);
  hold_ = std::move(wait);
}

std::size_t SimProcesses::image_path_queries() const {
  std::lock_guard lock(mutex_);
  return image_path_queries_;
}

std::size_t SimProcesses::start_time_queries() const {
  std::lock_guard lock(mutex_);
  return start_time_queries_;
}

}  // namespace platform::sim
