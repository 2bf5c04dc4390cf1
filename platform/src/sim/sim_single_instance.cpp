#include "platform/sim/sim_single_instance.hpp"

namespace platform::sim {

SingleInstance::Claimed SimSingleInstance::claim(const std::string& name, const Launch& launch) {
  std::lock_guard lock(mutex_);
  names_.push_back(name);
  if (unavailable_) return {Claim::Unavailable, *unavailable_};
  if (other_runs_) {
    if (not_taken_) return {Claim::NotTaken, *not_taken_};
    handed_over_.push_back(launch);
    return {Claim::HandedOver, {}};
  }
  held_ = true;
  return {Claim::First, {}};
}

void SimSingleInstance::set_handler(std::function<void(Launch)> handler) {
  std::deque<Launch> waiting;
  std::function<void(Launch)> current;
  {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    if (handler_) waiting.swap(waiting_);
    current = handler_;
  }
  for (auto& launch : waiting) current(std::move(launch));
}

void SimSingleInstance::release() {
  std::lock_guard lock(mutex_);
  ++releases_;
  held_ = false;
}

void SimSingleInstance::another_instance_runs(bool runs) {
  std::lock_guard lock(mutex_);
  other_runs_ = runs;
}

void SimSingleInstance::fail_with(std::optional<std::string> why) {
  std::lock_guard lock(mutex_);
  unavailable_ = std::move(why);
}

void SimSingleInstance::instance_does_not_answer(std::optional<std::string> why) {
  std::lock_guard lock(mutex_);
  not_taken_ = std::move(why);
}

void SimSingleInstance::deliver(Launch launch) {
  std::function<void(Launch)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!handler_) {
      waiting_.push_back(std::move(launch));
      return;
    }
    handler = handler_;
  }
  handler(std::move(launch));
}

std::vector<std::string> SimSingleInstance::claimed_names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

std::vector<Launch> SimSingleInstance::handed_over() const {
  std::lock_guard lock(mutex_);
  return handed_over_;
}

int SimSingleInstance::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

bool SimSingleInstance::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace platform::sim
