#pragma once
// A still JPEG image of one listed source for the picker: re-checked, copied, scaled to fit in
// 480 × 480 (never enlarged), encoded and given as base64.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "desktop_capture/capture_records.hpp"
#include "desktop_capture/capture_system.hpp"
#include "desktop_capture/desktop_capture_state.hpp"
#include "host/result.hpp"

namespace pelora::desktop_capture {

inline constexpr std::size_t MAX_PREVIEWS_IN_FLIGHT = 3;
inline constexpr std::uint32_t PREVIEW_MAX_SIDE = 480;
inline constexpr std::int32_t PREVIEW_SOURCE_MAX_WIDTH = 7680;
inline constexpr std::int32_t PREVIEW_SOURCE_MAX_HEIGHT = 4320;
inline constexpr int PREVIEW_JPEG_QUALITY = 75;

struct PreviewSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PreviewSize&) const = default;
};

// The source size clamped to 1..7680 × 1..4320 from a rectangle's signed width and height.
PreviewSize clamped_source_size(std::int64_t width, std::int64_t height);
// The preview size for a clamped source size: proportional, within 480 × 480, never larger.
PreviewSize preview_size(PreviewSize source);

// Area-averaged downscale of B,G,R,X rows to `to` (every source pixel counts once).
std::vector<std::uint8_t> scale_bgrx(std::span<const std::uint8_t> pixels, PreviewSize from, PreviewSize to);

// Baseline JPEG at quality 75, 4:4:4, from B,G,R,X rows; none when encoding fails.
std::optional<std::vector<std::uint8_t>> encode_preview_jpeg(const std::vector<std::uint8_t>& bgrx, PreviewSize size);

// RFC 4648 base64 with the standard alphabet and padding, no line breaks.
std::string standard_base64(const std::vector<std::uint8_t>& bytes);

// The whole preview of one source; runs on the blocking pool and touches no shared state.
host::Result<DesktopCapturePreview> capture_source_preview(const CaptureSystem& system, SourceIdentity identity);

}  // namespace pelora::desktop_capture
