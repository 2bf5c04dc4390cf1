#pragma once
// A share sheet a test scripts: it opens and asks for the data at once, opens and waits until
// the test makes it ask (as late as the test likes, or never), or refuses to open. Preparing an
// item can be made to fail.
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/share_sheet.hpp"

namespace platform::sim {

class SimShareSheet final : public ShareSheet {
 public:
  enum class Behaviour { AsksAtOnce, AsksWhenTold, Refuses };

  struct Shown {
    std::uint64_t window;
    std::string title;
    std::filesystem::path file;
  };

  Result<ShareItem> prepare_item(const std::filesystem::path& file) override;
  Result<void> show(const ShareWindow& window, const std::string& title, const ShareItem& item,
                    ShareTaken taken) override;
  void release() override;

  // Main thread: the sheet asks for the data now, and filling it gives `outcome`. False when no
  // share is registered.
  bool ask_for_data(Result<void> outcome = {});

  std::vector<Shown> shown() const;
  std::size_t releases() const;
  bool registered() const;

  std::atomic<Behaviour> behaviour = Behaviour::AsksAtOnce;
  std::atomic<bool> fail_prepare = false;

 private:
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
  ShareTaken taken_;
  std::size_t releases_ = 0;
};

}  // namespace platform::sim
