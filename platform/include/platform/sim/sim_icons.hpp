#pragma once
// Window and file icons that the test hands out, and what was asked for.
#include <map>
#include <mutex>

#include "platform/icons.hpp"

namespace platform::sim {

class SimIcons final : public Icons {
 public:
  std::optional<IconPixels> window_icon(std::uintptr_t window) override;
  std::variant<IconPixels, IconFailure> file_icon(const std::filesystem::path& executable) override;

  void set_window_icon(std::uintptr_t window, std::optional<IconPixels> icon);
  // A file without an entry has no icon (IconFailure::unavailable).
  void set_file_icon(const std::filesystem::path& executable, std::variant<IconPixels, IconFailure> icon);
  std::vector<std::uintptr_t> window_icon_requests() const;
  std::vector<std::filesystem::path> file_icon_requests() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uintptr_t, IconPixels> window_icons_;
  std::map<std::filesystem::path, std::variant<IconPixels, IconFailure>> file_icons_;
  std::vector<std::uintptr_t> window_requests_;
  std::vector<std::filesystem::path> file_requests_;
};

}  // namespace platform::sim
