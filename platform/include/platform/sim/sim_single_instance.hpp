#pragma once
// The single instance on the simulated system: the test decides whether another instance runs,
// and plays later launches itself.
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/single_instance.hpp"

namespace platform::sim {

class SimSingleInstance final : public SingleInstance {
 public:
  Claimed claim(const std::string& name, const Launch& launch) override;
  void set_handler(Handler handler) override;
  void release() override;

  // Later claims find another instance running and hand their launch to it.
  void another_instance_runs(bool runs);
  // Every later claim finds the channel unusable, for `why` (none: it works again).
  void fail_with(std::optional<std::string> why);
  // Every later claim finds a live instance that does not take the launch, for `why` (none: it
  // takes them again).
  void instance_does_not_answer(std::optional<std::string> why);
  // What the process of a launch brought by deliver() has heard.
  enum class Answer { Waiting, Kept, NotKept };
  // A later launch as the system would bring it; it waits when no handler is set, and is then
  // kept as it is queued. `process_gone`: its process gave up waiting before any answer (it told
  // its user that the launch failed). Gives the launch's index in answers().
  std::size_t deliver(Launch launch, bool process_gone = false);
  std::vector<Answer> answers() const;

  std::vector<std::string> claimed_names() const;
  std::vector<Launch> handed_over() const;  // what claims handed to the other instance
  int releases() const;
  bool held() const;  // claimed as the first and not released

 private:
  mutable std::mutex mutex_;
  bool other_runs_ = false;
  bool held_ = false;
  std::optional<std::string> unavailable_;
  std::optional<std::string> not_taken_;
  std::vector<std::string> names_;
  std::vector<Launch> handed_over_;
  int releases_ = 0;
  Handler handler_;
  bool stopped_ = false;
  std::deque<Launch> waiting_;
  // Shared with the confirmations, which may outlive the instance.
  struct Answers {
    std::mutex mutex;
    std::vector<Answer> answers;
  };
  std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
};

}  // namespace platform::sim
