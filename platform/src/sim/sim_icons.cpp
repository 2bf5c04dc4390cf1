#include "platform/sim/sim_icons.hpp"

namespace platform::sim {

std::optional<IconPixels> SimIcons::window_icon(std::uintptr_t window) {
  std::lock_guard lock(mutex_);
  window_requests_.push_back(window);
  auto found = window_icons_.find(window);
  if (found == window_icons_.end()) return std::nullopt;
  return found->second;
}

std::variant<IconPixels, IconFailure> SimIcons::file_icon(const std::filesystem::path& executable) {
  std::lock_guard lock(mutex_);
  file_requests_.push_back(executable);
  auto found = file_icons_.find(executable);
  if (found == file_icons_.end()) return IconFailure::unavailable;
  return found->second;
}

void SimIcons::set_window_icon(std::uintptr_t window, std::optional<IconPixels> icon) {
  std::lock_guard lock(mutex_);
  if (icon) window_icons_[window] = std::move(*icon);
  else window_icons_.erase(window);
}

void SimIcons::set_file_icon(const std::filesystem::path& executable, std::variant<IconPixels, IconFailure> icon) {
  std::lock_guard lock(mutex_);
  file_icons_.insert_or_assign(executable, std::move(icon));
}

std::vector<std::uintptr_t> SimIcons::window_icon_requests() const {
  std::lock_guard lock(mutex_);
  return window_requests_;
}

std::vector<std::filesystem::path> SimIcons::file_icon_requests() const {
  std::lock_guard lock(mutex_);
  return file_requests_;
}

}  // namespace platform::sim
