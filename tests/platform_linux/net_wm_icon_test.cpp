// _NET_WM_ICON as clients write it, well and badly: the best size is chosen, and no claim makes
// the reader go past the property's end.
#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/net_wm_icon.hpp"

namespace {

using platform::linux_forms::choose_net_wm_icon;

void append_icon(std::vector<std::uint32_t>& items, std::uint32_t width, std::uint32_t height, std::uint32_t argb) {
  items.push_back(width);
  items.push_back(height);
  items.insert(items.end(), std::size_t{width} * height, argb);
}

TEST(NetWmIcon, ChoosesTheSmallestAtLeast128ElseTheLargest) {
  std::vector<std::uint32_t> items;
  append_icon(items, 16, 16, 0xff000001);
  append_icon(items, 256, 256, 0xff000002);
  append_icon(items, 128, 64, 0xff000003);
  append_icon(items, 48, 48, 0xff000004);
  auto icon = choose_net_wm_icon(items);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 128u);
  EXPECT_EQ(icon->height, 64u);

  items.clear();
  append_icon(items, 16, 16, 0xff000001);
  append_icon(items, 48, 32, 0x80112233);
  append_icon(items, 32, 32, 0xff000003);
  icon = choose_net_wm_icon(items);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 48u);
  EXPECT_EQ(icon->height, 32u);
  ASSERT_EQ(icon->rgba.size(), 48u * 32 * 4);
  EXPECT_EQ((std::vector<std::uint8_t>(icon->rgba.begin(), icon->rgba.begin() + 4)),
            (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x80}));  // ARGB becomes RGBA
}

TEST(NetWmIcon, MalformedPropertiesAreNeverReadPastTheirEnd) {
  std::vector<std::uint32_t> good;
  append_icon(good, 2, 2, 0xffffffff);
  const struct {
    const char* what;
    std::vector<std::uint32_t> items;
    std::optional<std::uint32_t> width;
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"a lone width", {16}, std::nullopt},
      {"sizes without pixels", {16, 16}, std::nullopt},
      {"one pixel short", {2, 2, 1, 1, 1}, std::nullopt},
      {"65536 x 65536 claimed", {65536, 65536, 1, 2, 3}, std::nullopt},
      {"product overflowing 32 bits", {0x10000, 0x10001, 1, 2}, std::nullopt},
      {"zero sizes", {0, 0, 0, 5, 5, 0}, std::nullopt},
      {"zero width then a good icon", {0, 7, 2, 2, 1, 1, 1, 1}, 2},
      {"a good icon then a lying one", [&] {
         auto items = good;
         items.insert(items.end(), {4096, 4096, 9});
         return items;
       }(), 2},
      {"a good icon then a dangling width", [&] {
         auto items = good;
         items.push_back(64);
         return items;
       }(), 2},
  };
  for (const auto& c : cases) {
    auto icon = choose_net_wm_icon(c.items);
    EXPECT_EQ(icon ? std::optional<std::uint32_t>(icon->width) : std::nullopt, c.width) << c.what;
    if (icon) {
      EXPECT_EQ(icon->rgba.size(), std::size_t{icon->width} * icon->height * 4) << c.what;
    }
  }
}

}  // namespace
