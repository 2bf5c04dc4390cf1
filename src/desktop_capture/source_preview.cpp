#include "desktop_capture/source_preview.hpp"

#include <sodium.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "desktop_capture/capture_errors.hpp"
#include "desktop_capture/source_validation.hpp"

namespace pelora::desktop_capture {

PreviewSize clamped_source_size(std::int64_t width, std::int64_t height) {
  auto clamp = [](std::int64_t value, std::int64_t limit) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 1, limit));
  };
  return {clamp(width, PREVIEW_SOURCE_MAX_WIDTH), clamp(height, PREVIEW_SOURCE_MAX_HEIGHT)};
}

PreviewSize preview_size(PreviewSize source) {
  double factor = std::min({static_cast<double>(PREVIEW_MAX_SIDE) / source.width,
                            static_cast<double>(PREVIEW_MAX_SIDE) / source.height, 1.0});
  // std::round rounds halves away from zero.
  auto side = [&](std::uint32_t length) {
    double scaled = std::round(length * factor);
    return static_cast<std::uint32_t>(std::clamp(scaled, 1.0, static_cast<double>(std::numeric_limits<std::int32_t>::max())));
  };
  return {side(source.width), side(source.height)};
}

std::vector<std::uint8_t> scale_bgrx(std::span<const std::uint8_t> pixels, PreviewSize from, PreviewSize to) {
  if (from == to) return {pixels.begin(), pixels.end()};
  std::vector<std::uint8_t> out(std::size_t{to.width} * to.height * 4);
  // The source columns of each preview column, computed once.
  std::vector<std::uint32_t> column_start(to.width + 1);
  for (std::uint32_t x = 0; x <= to.width; ++x)
    column_start[x] = static_cast<std::uint32_t>(std::uint64_t{x} * from.width / to.width);
  std::vector<std::uint32_t> sums(std::size_t{to.width} * 3);
  for (std::uint32_t y = 0; y < to.height; ++y) {
    auto row_begin = static_cast<std::uint32_t>(std::uint64_t{y} * from.height / to.height);
    auto row_end = std::max(row_begin + 1, static_cast<std::uint32_t>(std::uint64_t{y + 1} * from.height / to.height));
    std::fill(sums.begin(), sums.end(), 0);
    for (std::uint32_t sy = row_begin; sy < row_end; ++sy) {
      const std::uint8_t* row = pixels.data() + std::size_t{sy} * from.width * 4;
      for (std::uint32_t x = 0; x < to.width; ++x) {
        std::uint32_t begin = column_start[x];
        std::uint32_t end = std::max(begin + 1, column_start[x + 1]);
        std::uint32_t b = 0, g = 0, r = 0;
        for (std::uint32_t sx = begin; sx < end; ++sx) {
          b += row[sx * 4];
          g += row[sx * 4 + 1];
          r += row[sx * 4 + 2];
        }
        sums[x * 3] += b;
        sums[x * 3 + 1] += g;
        sums[x * 3 + 2] += r;
      }
    }
    std::uint8_t* target = out.data() + std::size_t{y} * to.width * 4;
    for (std::uint32_t x = 0; x < to.width; ++x) {
      std::uint32_t begin = column_start[x];
      std::uint32_t count = (std::max(begin + 1, column_start[x + 1]) - begin) * (row_end - row_begin);
      for (int c = 0; c < 3; ++c) target[x * 4 + c] = static_cast<std::uint8_t>((sums[x * 3 + c] + count / 2) / count);
      target[x * 4 + 3] = 0xFF;
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_preview_jpeg(const std::vector<std::uint8_t>& bgrx, PreviewSize size) {
  if (bgrx.size() < std::size_t{size.width} * size.height * 4) return std::nullopt;
  tjhandle encoder = tjInitCompress();
  if (encoder == nullptr) return std::nullopt;
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  // The fourth byte is not stored: three full-resolution components, IJG quality scaling of the
  // standard tables, baseline.
  int failed = tjCompress2(encoder, bgrx.data(), static_cast<int>(size.width), 0, static_cast<int>(size.height),
                           TJPF_BGRX, &jpeg, &jpeg_size, TJSAMP_444, PREVIEW_JPEG_QUALITY, 0);
  std::optional<std::vector<std::uint8_t>> encoded;
  if (failed == 0 && jpeg != nullptr) encoded.emplace(jpeg, jpeg + jpeg_size);
  if (jpeg != nullptr) tjFree(jpeg);
  tjDestroy(encoder);
  return encoded;
}

std::string standard_base64(const std::vector<std::uint8_t>& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

host::Result<DesktopCapturePreview> capture_source_preview(const CaptureSystem& system, SourceIdentity identity) {
  auto valid = validate_capture_source(system, identity);
  if (!valid) return valid.error();
  if (!system.snapshot) return host::make_error(errors::preview_unavailable);

  std::optional<platform::SnapshotPixels> copied;
  PreviewSize source;
  if (identity.source_kind == SourceKind::Window) {
    auto facts = system.windows->describe(identity.handle);
    if (!facts || !facts->rect) return host::make_error(errors::preview_unavailable);
    const auto& rect = *facts->rect;
    source = clamped_source_size(std::int64_t{rect.right} - rect.left, std::int64_t{rect.bottom} - rect.top);
    copied = system.snapshot->copy_window(identity.handle, source.width, source.height);
  } else {
    std::optional<platform::DesktopRect> rect;
    for (const auto& monitor : system.monitors->list()) {
      if (monitor.handle == identity.handle) rect = monitor.rect;
    }
    if (!rect) return host::make_error(errors::preview_unavailable);
    source = clamped_source_size(std::int64_t{rect->right} - rect->left, std::int64_t{rect->bottom} - rect->top);
    copied = system.snapshot->copy_desktop(
        platform::DesktopRect{rect->left, rect->top, static_cast<std::int32_t>(rect->left + static_cast<std::int64_t>(source.width)),
                              static_cast<std::int32_t>(rect->top + static_cast<std::int64_t>(source.height))});
  }
  if (!copied || copied->width != source.width || copied->height != source.height ||
      copied->bgrx.size() < std::size_t{source.width} * source.height * 4)
    return host::make_error(errors::preview_unavailable);

  PreviewSize size = preview_size(source);
  auto pixels = scale_bgrx({copied->bgrx.data(), copied->bgrx.size()}, source, size);
  auto jpeg = encode_preview_jpeg(pixels, size);
  if (!jpeg) return host::make_error(errors::preview_encode_failed);
  DesktopCapturePreview preview;
  preview.data_base64 = standard_base64(*jpeg);
  preview.width = size.width;
  preview.height = size.height;
  return preview;
}

}  // namespace pelora::desktop_capture
