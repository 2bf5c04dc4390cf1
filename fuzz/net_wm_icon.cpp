// _NET_WM_ICON is written by whichever client owns the window: the input is its items, four
// little-endian bytes each, and whatever they claim, the icon chosen lies wholly inside them.
#include <cstdint>
#include <vector>

#include "check.hpp"
#include "platform/linux/net_wm_icon.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint32_t> items(size / 4);
  for (std::size_t i = 0; i < items.size(); ++i)
    items[i] = std::uint32_t{data[i * 4]} | std::uint32_t{data[i * 4 + 1]} << 8 | std::uint32_t{data[i * 4 + 2]} << 16 |
               std::uint32_t{data[i * 4 + 3]} << 24;
  auto icon = platform::linux_forms::choose_net_wm_icon(items);
  if (!icon) return 0;
  FUZZ_CHECK(icon->width > 0 && icon->height > 0);
  const std::uint64_t pixels = std::uint64_t{icon->width} * icon->height;
  FUZZ_CHECK(pixels + 2 <= items.size());
  FUZZ_CHECK(icon->rgba.size() == pixels * 4);
  return 0;
}
