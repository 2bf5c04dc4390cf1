/*
 * Picks one icon from a run of width, height and pixel blocks and unpacks its ARGB words into RGBA
 * bytes. The walk keeps only the best block's position and size; pixels are copied once it ends.
 */
#include "platform/linux/net_wm_icon.hpp"

#include <algorithm>

namespace platform::linux_forms {

std::optional<IconPixels> choose_net_wm_icon(std::span<const std::uint32_t> items, std::uint32_t wanted) {
  std::optional<std::size_t> best;
  std::uint32_t best_width = 0;
  std::uint32_t best_height = 0;
  auto better = [&](std::uint32_t width, std::uint32_t height) {
    if (!best) return true;
    const std::uint32_t side = std::max(width, height);
    const std::uint32_t best_side = std::max(best_width, best_height);
    // A side reaching wanted beats one that falls short; then the smallest sufficient or largest
    // insufficient wins: for 32, sides 16, 48, 64 give 48.
    if ((side >= wanted) != (best_side >= wanted)) return side >= wanted;
    return side >= wanted ? side < best_side : side > best_side;
  };

  std::size_t at = 0;
  while (items.size() - at >= 2) {
    const std::uint32_t width = items[at];
    const std::uint32_t height = items[at + 1];
    const std::uint64_t pixels = std::uint64_t{width} * height;
    // A block claiming more pixels than remain ends the walk but keeps earlier finds; at thus
    // never passes items.size(), so the unsigned subtractions cannot wrap.
    if (pixels > items.size() - at - 2) break;
    if (pixels != 0 && better(width, height)) {
      best = at + 2;
      best_width = width;
      best_height = height;
    }
    at += 2 + static_cast<std::size_t>(pixels);
  }
  if (!best) return std::nullopt;

  IconPixels icon{best_width, best_height, {}};
  const std::size_t count = std::size_t{best_width} * best_height;
  icon.rgba.resize(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t argb = items[*best + i];
    // 0x80FF0000 becomes FF 00 00 80, whatever the host's byte order.
    icon.rgba[i * 4 + 0] = static_cast<std::uint8_t>(argb >> 16);
    icon.rgba[i * 4 + 1] = static_cast<std::uint8_t>(argb >> 8);
    icon.rgba[i * 4 + 2] = static_cast<std::uint8_t>(argb);
    icon.rgba[i * 4 + 3] = static_cast<std::uint8_t>(argb >> 24);
  }
  return icon;
}

}  // namespace platform::linux_forms
