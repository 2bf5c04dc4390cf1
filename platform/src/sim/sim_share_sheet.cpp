#include "platform/sim/sim_share_sheet.hpp"

namespace platform::sim {

Result<ShareItem> SimShareSheet::prepare_item(const std::filesystem::path& file) {
  if (fail_prepare) return Error{"simulated failure to make a share item"};
  return ShareItem{file, nullptr};
}

Result<void> SimShareSheet::show(const ShareWindow& window, const std::string& title, const ShareItem& item,
                                 ShareTaken taken) {
  {
    std::lock_guard lock(mutex_);
    taken_ = std::move(taken);
    if (behaviour == Behaviour::Refuses) return Error{"simulated share sheet refused to open"};
    shown_.push_back({window.native_id, title, item.file});
  }
  if (behaviour == Behaviour::AsksAtOnce) ask_for_data();
  return {};
}

void SimShareSheet::release() {
  std::lock_guard lock(mutex_);
  taken_ = nullptr;
  ++releases_;
}

bool SimShareSheet::ask_for_data(Result<void> outcome) {
  ShareTaken taken;
  {
    std::lock_guard lock(mutex_);
    taken = taken_;
  }
  if (!taken) return false;
  taken(std::move(outcome));
  return true;
}

std::vector<SimShareSheet::Shown> SimShareSheet::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::size_t SimShareSheet::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

bool SimShareSheet::registered() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(taken_);
}

}  // namespace platform::sim
