#include "desktop_capture/frame_source.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "desktop_capture/parallel_rows.hpp"

namespace pelora::desktop_capture {
namespace {

// Rows per task: about 256 KiB, so a task is worth handing to another thread.
std::size_t rows_per_task(std::size_t row_bytes) { return std::max<std::size_t>(1, (256 * 1024) / row_bytes); }

// Whole pixels as 32-bit words, so that the loop becomes one vector OR per 4 pixels.
void copy_row_filling_alpha(const std::uint8_t* __restrict from, std::uint8_t* __restrict to, std::size_t pixels) {
  constexpr std::uint32_t kAlpha = std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;
  for (std::size_t p = 0; p < pixels; ++p) {
    std::uint32_t pixel;
    std::memcpy(&pixel, from + p * 4, 4);
    pixel |= kAlpha;
    std::memcpy(to + p * 4, &pixel, 4);
  }
}

}  // namespace

bool frame_source_fits(const FrameSource& source) {
  if (source.width == 0 || source.height == 0) return true;
  const std::uint64_t row = std::uint64_t{source.width} * 4;
  if (source.stride < row) return false;
  const std::uint64_t rows_before_last = source.height - 1;
  if (rows_before_last != 0 && source.stride > (UINT64_MAX - row) / rows_before_last) return false;
  return source.pixels != nullptr && rows_before_last * source.stride + row <= source.length;
}

void pack_frame_rows(const FrameSource& source, std::uint8_t* out) {
  const std::size_t row = std::size_t{source.width} * 4;
  if (source.stride == row && !source.alpha_undefined) {
    // One block: split it in pieces, not rows, so a frame of few long rows still spreads.
    const std::size_t total = row * source.height;
    constexpr std::size_t kPiece = 256 * 1024;
    const auto pieces = static_cast<std::uint32_t>((total + kPiece - 1) / kPiece);
    parallel_rows(pieces, 1, [&](std::uint32_t begin, std::uint32_t end, std::size_t) {
      const std::size_t from = begin * kPiece;
      std::memcpy(out + from, source.pixels + from, std::min(total, end * kPiece) - from);
    });
    return;
  }
  const auto grain = static_cast<std::uint32_t>(std::min<std::size_t>(rows_per_task(row), source.height));
  parallel_rows(source.height, grain, [&](std::uint32_t begin, std::uint32_t end, std::size_t) {
    for (std::uint32_t y = begin; y != end; ++y) {
      const std::uint8_t* from = source.pixels + std::size_t{y} * source.stride;
      std::uint8_t* to = out + std::size_t{y} * row;
      if (source.alpha_undefined) {
        copy_row_filling_alpha(from, to, source.width);
      } else {
        std::memcpy(to, from, row);
      }
    }
  });
}

}  // namespace pelora::desktop_capture
