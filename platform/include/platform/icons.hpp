#pragma once
// Icons of programs as pixels (activity list): the icon a window shows for itself, and the icon
// the desktop shows for an executable file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

namespace platform {

// Straight (not premultiplied) RGBA rows, top row first. `rgba` may hold fewer bytes than the
// size claims: whoever reads it must check.
struct IconPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

enum class IconFailure {
  unavailable,  // the desktop has no icon for it
  unreadable,   // there is one, but it cannot be read
  no_pixels,    // it was read, but holds no image
};

class Icons {
 public:
  virtual ~Icons() = default;
  // The icon that a top-level window (a handle of TopLevelWindows) shows for itself, at the size
  // best suited to a 128-pixel image; none when it shows none that can be read. Any thread.
  virtual std::optional<IconPixels> window_icon(std::uintptr_t window) = 0;
  // The desktop's icon of an executable file. Any thread.
  virtual std::variant<IconPixels, IconFailure> file_icon(const std::filesystem::path& executable) = 0;
};

}  // namespace platform
