#include "desktop_capture/frame_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "desktop_capture/parallel_rows.hpp"

// Fixed point: pixel values travel as 16-bit numbers with 8 fractional bits (255 is 65280) and
// weights as 16-bit fractions of 65536. Each tap is one high-half multiply, which the compiler
// turns into a vector instruction on 8 or 16 lanes. The high half drops the product's low bits,
// under 1/256 of a level per tap; the final rounding adds half of that back per tap, so the
// result stays well within one level of the same filter in floating point.

// Where the machine has them, the row loops also come in an AVX2 form chosen at load time; the
// sanitizer builds keep to the baseline form (their runtimes start after such choices are made),
// so the tests run both. Clang builds (the fuzz targets) keep to it too: clang 14 refuses the
// attribute on templates, and it has no GCC sanitizer macros to tell a sanitizer build by.
#if defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if __has_attribute(target_clones)
#define PELORA_ROW_LOOP __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef PELORA_ROW_LOOP
#define PELORA_ROW_LOOP
#endif

namespace pelora::desktop_capture {
namespace {

constexpr std::uint32_t kUnit = 65536;

inline std::uint16_t high_product(std::uint16_t value, std::uint16_t weight) {
  return static_cast<std::uint16_t>((std::uint32_t{value} * weight) >> 16);
}

inline std::uint16_t widened(std::uint8_t value) { return static_cast<std::uint16_t>(value << 8); }

// Weights of one axis: for every output position, `taps` consecutive source positions from
// `first`, with zero weights where a position has fewer real taps.
struct AxisFilter {
  bool identity = false;
  std::uint32_t taps = 0;
  std::uint32_t real_taps = 0;  // most non-zero weights of one output position
  std::vector<std::uint32_t> first;
  std::vector<std::uint16_t> weights;  // taps per output position
};

AxisFilter make_axis_filter(std::uint32_t from, std::uint32_t to, std::uint32_t taps_multiple) {
  AxisFilter axis;
  if (from == to) {
    axis.identity = true;
    return axis;
  }
  const double ratio = static_cast<double>(from) / to;
  const double stretch = std::max(ratio, 1.0);
  const double support = stretch;  // the tent reaches one source pixel, widened when shrinking

  std::vector<std::uint32_t> left(to);
  std::vector<std::uint32_t> right(to);
  std::uint32_t widest = 1;
  for (std::uint32_t o = 0; o < to; ++o) {
    const double centre = (o + 0.5) * ratio;
    const auto low = static_cast<std::int64_t>(std::floor(centre - support));
    const auto high = static_cast<std::int64_t>(std::ceil(centre + support));
    left[o] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(low, 0, from - 1));
    right[o] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(high, left[o] + 1, from));
    widest = std::max(widest, right[o] - left[o]);
  }
  axis.taps = (widest + taps_multiple - 1) / taps_multiple * taps_multiple;
  axis.first.resize(to);
  axis.weights.assign(std::size_t{to} * axis.taps, 0);

  std::vector<double> exact;
  for (std::uint32_t o = 0; o < to; ++o) {
    const double centre = (o + 0.5) * ratio;
    exact.clear();
    double sum = 0;
    for (std::uint32_t i = left[o]; i < right[o]; ++i) {
      const double w = std::max(0.0, 1.0 - std::abs((i + 0.5 - centre) / stretch));
      exact.push_back(w);
      sum += w;
    }
    // Keep the taps inside the axis where they fit, so reads never pass its end.
    const std::uint32_t first = from >= axis.taps ? std::min(left[o], from - axis.taps) : 0;
    axis.first[o] = first;
    std::uint16_t* weights = &axis.weights[std::size_t{o} * axis.taps + (left[o] - first)];
    std::int64_t total = 0;
    std::size_t largest = 0;
    std::vector<std::int64_t> fixed(exact.size());
    for (std::size_t k = 0; k < exact.size(); ++k) {
      fixed[k] = std::llround(exact[k] / sum * kUnit);
      total += fixed[k];
      if (fixed[k] > fixed[largest]) largest = k;
    }
    fixed[largest] += kUnit - total;  // the weights sum to exactly one
    std::uint32_t non_zero = 0;
    for (std::size_t k = 0; k < exact.size(); ++k) {
      weights[k] = static_cast<std::uint16_t>(std::clamp<std::int64_t>(fixed[k], 0, kUnit - 1));
      non_zero += weights[k] != 0 ? 1 : 0;
    }
    axis.real_taps = std::max(axis.real_taps, non_zero);
  }
  return axis;
}

// Vertical pass: one intermediate row from the source rows of one output row.

PELORA_ROW_LOOP void rows_first(const std::uint8_t* __restrict a, std::uint16_t wa, std::uint16_t* __restrict acc, std::size_t n) {
  for (std::size_t x = 0; x < n; ++x) acc[x] = high_product(widened(a[x]), wa);
}

PELORA_ROW_LOOP void rows_first_pair(const std::uint8_t* __restrict a, std::uint16_t wa, const std::uint8_t* __restrict b,
                     std::uint16_t wb, std::uint16_t* __restrict acc, std::size_t n) {
  for (std::size_t x = 0; x < n; ++x) {
    acc[x] = static_cast<std::uint16_t>(high_product(widened(a[x]), wa) + high_product(widened(b[x]), wb));
  }
}

PELORA_ROW_LOOP void rows_add(const std::uint8_t* __restrict a, std::uint16_t wa, std::uint16_t* __restrict acc, std::size_t n) {
  for (std::size_t x = 0; x < n; ++x) acc[x] = static_cast<std::uint16_t>(acc[x] + high_product(widened(a[x]), wa));
}

PELORA_ROW_LOOP void rows_add_pair(const std::uint8_t* __restrict a, std::uint16_t wa, const std::uint8_t* __restrict b,
                   std::uint16_t wb, std::uint16_t* __restrict acc, std::size_t n) {
  for (std::size_t x = 0; x < n; ++x) {
    acc[x] = static_cast<std::uint16_t>(acc[x] + high_product(widened(a[x]), wa) + high_product(widened(b[x]), wb));
  }
}

PELORA_ROW_LOOP void rows_copy(const std::uint8_t* __restrict a, std::uint16_t* __restrict acc, std::size_t n) {
  for (std::size_t x = 0; x < n; ++x) acc[x] = widened(a[x]);
}

// Horizontal pass. Taps come in pairs, so one step covers two source pixels of four channels:
// eight lanes, one vector. `sums` keeps both halves of every output pixel for the fold.
// With the number of pairs known to the compiler (`Pairs` an integral constant) the tap loop
// unrolls and the sums stay in one register; the common ratios need 1 to 4 pairs.
template <typename Pairs>
inline void sum_columns(const std::uint16_t* __restrict row, const std::uint32_t* __restrict first,
                        const std::uint16_t* __restrict weights, Pairs pairs, std::uint16_t* __restrict sums,
                        std::size_t width) {
  const std::size_t count = pairs;
  for (std::size_t o = 0; o < width; ++o) {
    const std::uint16_t* p = row + std::size_t{first[o]} * 4;
    const std::uint16_t* w = weights + o * count * 8;
    std::uint16_t acc[8] = {};
    for (std::size_t j = 0; j < count; ++j) {
      for (int i = 0; i < 8; ++i) acc[i] = static_cast<std::uint16_t>(acc[i] + high_product(p[j * 8 + i], w[j * 8 + i]));
    }
    for (int i = 0; i < 8; ++i) sums[o * 8 + i] = acc[i];
  }
}

template <std::size_t kPairs>
PELORA_ROW_LOOP void columns_sum_fixed(const std::uint16_t* row, const std::uint32_t* first,
                                       const std::uint16_t* weights, std::uint16_t* sums, std::size_t width) {
  sum_columns(row, first, weights, std::integral_constant<std::size_t, kPairs>{}, sums, width);
}

PELORA_ROW_LOOP void columns_sum_any(const std::uint16_t* row, const std::uint32_t* first,
                                     const std::uint16_t* weights, std::size_t pairs, std::uint16_t* sums,
                                     std::size_t width) {
  sum_columns(row, first, weights, pairs, sums, width);
}

void columns_sum(const std::uint16_t* row, const std::uint32_t* first, const std::uint16_t* weights, std::size_t pairs,
                 std::uint16_t* sums, std::size_t width) {
  switch (pairs) {
    case 1: return columns_sum_fixed<1>(row, first, weights, sums, width);
    case 2: return columns_sum_fixed<2>(row, first, weights, sums, width);
    case 3: return columns_sum_fixed<3>(row, first, weights, sums, width);
    case 4: return columns_sum_fixed<4>(row, first, weights, sums, width);
    default: return columns_sum_any(row, first, weights, pairs, sums, width);
  }
}

// Both halves, the rounding, 8 bits, and alpha 0xFF where the source had none. No sum exceeds
// 65280 and the rounding stays below 256, so nothing overflows 16 bits.
PELORA_ROW_LOOP void columns_fold(const std::uint16_t* __restrict sums, std::uint8_t* __restrict out, std::size_t width,
                  std::uint16_t rounding, const std::uint8_t* __restrict alpha) {
  for (std::size_t o = 0; o < width; ++o) {
    for (int c = 0; c < 4; ++c) {
      const auto sum = static_cast<std::uint16_t>(sums[o * 8 + c] + sums[o * 8 + 4 + c] + rounding);
      out[o * 4 + c] = static_cast<std::uint8_t>((sum >> 8) | alpha[c]);
    }
  }
}

PELORA_ROW_LOOP void row_narrow(const std::uint16_t* __restrict row, std::uint8_t* __restrict out, std::size_t width,
                std::uint16_t rounding, const std::uint8_t* __restrict alpha) {
  for (std::size_t o = 0; o < width; ++o) {
    for (int c = 0; c < 4; ++c) {
      const auto sum = static_cast<std::uint16_t>(row[o * 4 + c] + rounding);
      out[o * 4 + c] = static_cast<std::uint8_t>((sum >> 8) | alpha[c]);
    }
  }
}

}  // namespace

struct FrameResampler::Plan {
  FrameSize from;
  FrameSize to;
  AxisFilter vertical;
  AxisFilter horizontal;
  std::vector<std::uint16_t> column_weights;  // horizontal weights, each repeated for the 4 channels
  std::uint16_t rounding = 0;
  std::size_t row_elements = 0;  // intermediate row, with room for the taps past the right edge

  // Row buffers of each worker slot, kept while the sizes stay.
  struct Rows {
    std::vector<std::uint16_t> intermediate;
    std::vector<std::uint16_t> sums;
  };
  std::vector<Rows> rows;

  Plan(FrameSize source, FrameSize target)
      : from(source),
        to(target),
        vertical(make_axis_filter(source.height, target.height, 1)),
        horizontal(make_axis_filter(source.width, target.width, 2)) {
    std::uint32_t truncating_taps = 0;
    if (!vertical.identity) truncating_taps += vertical.real_taps;
    if (!horizontal.identity) {
      truncating_taps += horizontal.real_taps;
      column_weights.resize(horizontal.weights.size() * 4);
      for (std::size_t i = 0; i < horizontal.weights.size(); ++i) {
        std::fill_n(&column_weights[i * 4], 4, horizontal.weights[i]);
      }
    }
    rounding = static_cast<std::uint16_t>(128 + std::min<std::uint32_t>(127, truncating_taps / 2));
    row_elements = (std::size_t{source.width} + horizontal.taps) * 4;
  }

  void run_row(const FrameSource& source, std::uint32_t y, Rows& scratch, std::uint8_t* out) const {
    if (scratch.intermediate.size() != row_elements) scratch.intermediate.assign(row_elements, 0);
    std::uint16_t* intermediate = scratch.intermediate.data();
    const std::size_t n = std::size_t{from.width} * 4;
    auto source_row = [&](std::uint32_t r) { return source.pixels + std::size_t{r} * source.stride; };

    if (vertical.identity) {
      rows_copy(source_row(y), intermediate, n);
    } else {
      const std::uint16_t* w = &vertical.weights[std::size_t{y} * vertical.taps];
      const std::uint32_t first = vertical.first[y];
      std::uint32_t taps[2];
      std::uint32_t pending = 0;
      bool started = false;
      for (std::uint32_t k = 0; k < vertical.taps; ++k) {
        if (w[k] == 0) continue;
        taps[pending++] = k;
        if (pending < 2) continue;
        const std::uint8_t* a = source_row(first + taps[0]);
        const std::uint8_t* b = source_row(first + taps[1]);
        if (started) {
          rows_add_pair(a, w[taps[0]], b, w[taps[1]], intermediate, n);
        } else {
          rows_first_pair(a, w[taps[0]], b, w[taps[1]], intermediate, n);
        }
        started = true;
        pending = 0;
      }
      if (pending == 1) {
        if (started) {
          rows_add(source_row(first + taps[0]), w[taps[0]], intermediate, n);
        } else {
          rows_first(source_row(first + taps[0]), w[taps[0]], intermediate, n);
        }
      }
    }

    static constexpr std::uint8_t kKeepAlpha[4] = {0, 0, 0, 0};
    static constexpr std::uint8_t kFillAlpha[4] = {0, 0, 0, 0xFF};
    const std::uint8_t* alpha = source.alpha_undefined ? kFillAlpha : kKeepAlpha;
    std::uint8_t* out_row = out + std::size_t{y} * to.width * 4;
    if (horizontal.identity) {
      row_narrow(intermediate, out_row, to.width, rounding, alpha);
      return;
    }
    if (scratch.sums.size() != std::size_t{to.width} * 8) scratch.sums.assign(std::size_t{to.width} * 8, 0);
    columns_sum(intermediate, horizontal.first.data(), column_weights.data(), horizontal.taps / 2, scratch.sums.data(),
                to.width);
    columns_fold(scratch.sums.data(), out_row, to.width, rounding, alpha);
  }
};

FrameResampler::FrameResampler() = default;
FrameResampler::~FrameResampler() = default;

void FrameResampler::resample(const FrameSource& source, FrameSize to, std::uint8_t* out) {
  const FrameSize from{source.width, source.height};
  if (!plan_ || plan_->from != from || plan_->to != to) plan_ = std::make_unique<Plan>(from, to);
  Plan& plan = *plan_;
  if (plan.rows.size() < parallel_row_slots()) plan.rows.resize(parallel_row_slots());
  parallel_rows(to.height, 4, [&](std::uint32_t begin, std::uint32_t end, std::size_t slot) {
    Plan::Rows spare;
    Plan::Rows& scratch = slot < plan.rows.size() ? plan.rows[slot] : spare;
    for (std::uint32_t y = begin; y != end; ++y) plan.run_row(source, y, scratch, out);
  });
}

}  // namespace pelora::desktop_capture
