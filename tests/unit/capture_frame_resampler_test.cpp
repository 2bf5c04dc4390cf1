/*
 * Checks FrameResampler against a slow triangle filter written out in floating point, and against
 * flat images whose result is known without any filter. Pseudo-random images go through both, and
 * largest_difference() reports the worst channel error, which may be at most one level. The
 * reference computes one output row at a time from per-axis weight tables, so big images can be
 * sampled by row. Further tests require flat colours to survive unchanged and one resampler to
 * cope with changing source sizes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "desktop_capture/frame_resampler.hpp"

namespace {

using namespace pelora::desktop_capture;

// Four bytes per pixel, with rows `stride` bytes apart; stride may exceed width * 4, and the bytes
// between are padding. source() hands out a pointer into `bytes`, so the image has to outlive its
// use and must not be resized meanwhile.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> bytes;

  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const { return &bytes[y * stride + x * 4]; }
  FrameSource source(bool alpha_undefined = false) const {
    return {bytes.data(), bytes.size(), width, height, stride, alpha_undefined};
  }
};

// Padding is filled with noise like the pixels, so a resampler that took padding for picture data
// would differ from the reference.
Image random_image(std::uint32_t width, std::uint32_t height, std::uint64_t seed, std::size_t padding = 0) {
  Image image{width, height, std::size_t{width} * 4 + padding, {}};
  image.bytes.resize(image.stride * height);
  // The xorshift step below maps zero to zero for ever; the added 1 keeps a seed of 0 from
  // starting there.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= image.bytes.size(); i += 8) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    std::memcpy(&image.bytes[i], &state, 8);
  }
  // Fills the up to seven bytes left after the last whole word. A tight 3x3 image has 36 bytes: 32
  // come from the generator and the last four take their index.
  for (std::size_t i = image.bytes.size() / 8 * 8; i < image.bytes.size(); ++i) image.bytes[i] = static_cast<std::uint8_t>(i);
  return image;
}

// The triangle filter written plainly in floating point: vertical pass first, the support
// widened by the size ratio when shrinking, weights normalised over the taps inside the image.
struct ReferenceAxis {
  std::vector<std::uint32_t> left;
  std::vector<std::vector<float>> weights;
};

// For 3 to 2 the ratio is 1.5 and output 0 is centred at 0.75. Its taps run from 0 to 2 with raw
// weights 0.833, 0.5 and 0, which become 0.625, 0.375 and 0 once divided by their sum.
ReferenceAxis reference_axis(std::uint32_t from, std::uint32_t to) {
  ReferenceAxis axis;
  const float ratio = static_cast<float>(from) / static_cast<float>(to);
  // When enlarging, the support stays one source pixel to each side; a ratio below 1 would narrow
  // it and could leave an output pixel with no weight.
  const float stretch = std::max(ratio, 1.0f);
  for (std::uint32_t o = 0; o < to; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    const auto left = static_cast<std::int64_t>(std::clamp<float>(std::floor(centre - stretch), 0, static_cast<float>(from - 1)));
    // The lower bound of left + 1 guarantees at least one tap, and the upper one keeps every tap
    // inside the image.
    const auto right = static_cast<std::int64_t>(std::clamp<float>(std::ceil(centre + stretch), static_cast<float>(left + 1), static_cast<float>(from)));
    std::vector<float> weights;
    float sum = 0;
    for (std::int64_t i = left; i < right; ++i) {
      const float w = std::max(0.0f, 1.0f - std::abs((static_cast<float>(i) + 0.5f - centre) / stretch));
      weights.push_back(w);
      sum += w;
    }
    // Near an edge some taps are cut off and the sum shrinks; without this division the borders
    // would come out darker.
    for (float& w : weights) w /= sum;
    axis.left.push_back(static_cast<std::uint32_t>(left));
    axis.weights.push_back(std::move(weights));
  }
  return axis;
}

// The reference's output row `y` of a `to` sized image.
std::vector<std::uint8_t> reference_row(const Image& image, FrameSize to, std::uint32_t y, const ReferenceAxis& vertical,
                                        const ReferenceAxis& horizontal, bool alpha_undefined) {
  // One source-wide row, already filtered vertically. It stays in float so that rounding happens
  // once, after the horizontal pass.
  std::vector<float> column(std::size_t{image.width} * 4, 0.0f);
  for (std::size_t k = 0; k < vertical.weights[y].size(); ++k) {
    const std::uint32_t source_y = vertical.left[y] + static_cast<std::uint32_t>(k);
    for (std::uint32_t x = 0; x < image.width; ++x) {
      for (int c = 0; c < 4; ++c) column[x * 4 + c] += vertical.weights[y][k] * image.pixel(x, source_y)[c];
    }
  }
  std::vector<std::uint8_t> row(std::size_t{to.width} * 4);
  for (std::uint32_t x = 0; x < to.width; ++x) {
    for (int c = 0; c < 4; ++c) {
      float sum = 0;
      for (std::size_t k = 0; k < horizontal.weights[x].size(); ++k) {
        sum += horizontal.weights[x][k] * column[(horizontal.left[x] + k) * 4 + c];
      }
      row[x * 4 + c] = static_cast<std::uint8_t>(std::clamp(std::round(sum), 0.0f, 255.0f));
    }
    // The filtered alpha is thrown away here: a source with undefined alpha is expected to come
    // out fully opaque.
    if (alpha_undefined) row[x * 4 + 3] = 0xFF;
  }
  return row;
}

// Compares the resampler's result with the reference and answers the largest difference of one
// channel. Every row of a small image; of a larger one (the plain filter would take long in the
// sanitizer builds) the three rows at each edge and rows spread over the rest, which find what a
// whole-image comparison would.
int largest_difference(const Image& image, FrameSize to, bool alpha_undefined) {
  FrameResampler resampler;
  // The output is tightly packed, width * 4 bytes a row, whatever stride the source has.
  std::vector<std::uint8_t> out(std::size_t{to.width} * to.height * 4);
  resampler.resample(image.source(alpha_undefined), to, out.data());
  std::vector<std::uint32_t> rows;
  if (to.height <= 64) {
    for (std::uint32_t y = 0; y < to.height; ++y) rows.push_back(y);
  } else {
    rows = {0, 1, 2, to.height - 3, to.height - 2, to.height - 1};
    // The step is a fortieth of the height, so 2160 rows are sampled every 54 from row 7. The edge
    // rows are listed separately because their taps are the ones clipped.
    for (std::uint32_t y = 7; y < to.height - 3; y += std::max<std::uint32_t>(1, to.height / 40)) rows.push_back(y);
  }
  const ReferenceAxis vertical = reference_axis(image.height, to.height);
  const ReferenceAxis horizontal = reference_axis(image.width, to.width);
  int largest = 0;
  for (std::uint32_t y : rows) {
    const auto expected = reference_row(image, to, y, vertical, horizontal, alpha_undefined);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      largest = std::max(largest, std::abs(int{out[std::size_t{y} * to.width * 4 + i]} - int{expected[i]}));
    }
  }
  return largest;
}

TEST(FrameResampler, MatchesThePlainTriangleFilterWithinOneLevel) {
  struct Case {
    FrameSize from;
    FrameSize to;
  };
  const Case cases[] = {
      {{1, 1}, {2, 2}},        {{2, 2}, {1, 1}},        {{3, 3}, {2, 2}},       {{2, 3}, {2, 2}},
      {{1, 5}, {2, 4}},        {{5, 1}, {4, 2}},        {{17, 13}, {6, 4}},     {{1001, 701}, {1000, 700}},
      {{1001, 700}, {1000, 700}}, {{1000, 701}, {1000, 700}}, {{333, 211}, {100, 64}}, {{640, 360}, {2, 2}},
      {{4000, 10}, {320, 2}},     {{7, 9}, {12, 14}},
  };
  for (const Case& c : cases) {
    for (bool alpha_undefined : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.from.width << "x" << c.from.height << " to " << c.to.width << "x"
                                        << c.to.height << (alpha_undefined ? " filling alpha" : ""));
      // The alpha case also gets 12 bytes of row padding, so each size is run once with tight rows
      // and kept alpha and once with padded rows and filled alpha.
      const Image image = random_image(c.from.width, c.from.height, c.from.width * 31 + c.from.height, alpha_undefined ? 12 : 0);
      EXPECT_LE(largest_difference(image, c.to, alpha_undefined), 1);
    }
  }
}

TEST(FrameResampler, MatchesTheFilterOnScreenSizes) {
  // The first two halve exactly: an inner output pixel then uses four taps weighing 1/8, 3/8, 3/8
  // and 1/8. The last one shrinks its axes by slightly different ratios, 1.7917 and 1.7910.
  for (auto [from, to] : {std::pair{FrameSize{7680, 4320}, FrameSize{3840, 2160}},
                          std::pair{FrameSize{3840, 2160}, FrameSize{1920, 1080}},
                          std::pair{FrameSize{2560, 1440}, FrameSize{1920, 1080}},
                          std::pair{FrameSize{3440, 1440}, FrameSize{1920, 804}}}) {
    SCOPED_TRACE(::testing::Message() << from.width << "x" << from.height);
    EXPECT_LE(largest_difference(random_image(from.width, from.height, 99), to, false), 1);
  }
}

// Weights that summed to slightly less than one would turn 255 into 254 here, an error that the
// one-level tolerance of the other tests lets through. Alpha is not filled, so it has to keep the
// level too.
TEST(FrameResampler, KeepsFlatColoursExact) {
  for (std::uint8_t level : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{128}, std::uint8_t{254}, std::uint8_t{255}}) {
    Image image{641, 479, 641 * 4, std::vector<std::uint8_t>(641 * 4 * 479, level)};
    FrameResampler resampler;
    std::vector<std::uint8_t> out(320 * 240 * 4);
    resampler.resample(image.source(), {320, 240}, out.data());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](std::uint8_t v) { return v == level; })) << int{level};
  }
}

TEST(FrameResampler, KeepsTheChannelOrderAndReusesItsPlanAcrossSizes) {
  // Blue, green, red, alpha of distinct values come out in their places, also after the size
  // changed and changed back.
  FrameResampler resampler;
  // One resampler serves all three sizes; anything it keeps from 99x51 must not leak into 64x64,
  // nor the other way round.
  for (FrameSize from : {FrameSize{99, 51}, FrameSize{64, 64}, FrameSize{99, 51}}) {
    Image image{from.width, from.height, std::size_t{from.width} * 4, {}};
    for (std::uint32_t i = 0; i < from.width * from.height; ++i) {
      image.bytes.insert(image.bytes.end(), {10, 80, 160, 240});
    }
    std::vector<std::uint8_t> out(32 * 16 * 4);
    resampler.resample(image.source(), {32, 16}, out.data());
    for (std::size_t i = 0; i < out.size(); i += 4) {
      // ASSERT stops at the first wrong pixel instead of reporting up to 512 of them per size.
      ASSERT_EQ((std::vector<int>{out[i], out[i + 1], out[i + 2], out[i + 3]}), (std::vector<int>{10, 80, 160, 240}));
    }
  }
}

}  // namespace
