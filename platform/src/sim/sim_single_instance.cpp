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

void SimSingleInstance::set_handler(Handler handler) {
  std::deque<Launch> waiting;
  {
    std::lock_guard lock(mutex_);
    handler_ = handler;
    stopped_ = !handler_;
    waiting.swap(waiting_);
  }
  if (!handler) return;
  for (auto& launch : waiting) handler(std::move(launch), LaunchConfirmation{});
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

std::size_t SimSingleInstance::deliver(Launch launch, bool process_gone) {
  std::size_t index;
  {
    std::lock_guard lock(answers_->mutex);
    index = answers_->answers.size();
    answers_->answers.push_back(Answer::Waiting);
  }
  LaunchConfirmation confirmation([answers = answers_, index, process_gone](bool kept) {
    if (process_gone) return false;
    std::lock_guard lock(answers->mutex);
    answers->answers[index] = kept ? Answer::Kept : Answer::NotKept;
    return true;
  });
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!handler_) {
      // As the real channel does: kept as it is queued, unless its process has gone.
      if (!stopped_ && confirmation.confirm()) waiting_.push_back(std::move(launch));
      return index;
    }
    handler = handler_;
  }
  handler(std::move(launch), std::move(confirmation));
  return index;
}

std::vector<SimSingleInstance::Answer> SimSingleInstance::answers() const {
  std::lock_guard lock(answers_->mutex);
  return answers_->answers;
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
