#pragma once
// The icon of a running process for the activity list: a window's own icon, else the desktop's
// icon of its executable, as a PNG of at most 128 x 128 pixels with its SHA-256.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "platform/icons.hpp"
#include "platform/processes.hpp"
#include "platform/result.hpp"
#include "platform/top_level_windows.hpp"

namespace pelora {

inline constexpr std::uint32_t ACTIVITY_ICON_MAX_SIDE = 128;
inline constexpr std::size_t ACTIVITY_ICON_MAX_PNG_BYTES = 262'144;

namespace activity_icon_errors {
inline constexpr const char* process_unavailable = "process is unavailable";
inline constexpr const char* identity_changed = "process identity changed";
inline constexpr const char* path_unavailable = "process path is unavailable";
inline constexpr const char* file_icon_unavailable = "file icon is unavailable";
inline constexpr const char* cannot_be_read = "activity icon cannot be read";
inline constexpr const char* pixels_unavailable = "activity icon pixels are unavailable";
inline constexpr const char* invalid_pixels = "invalid icon pixels";
inline constexpr const char* too_large = "activity icon is too large";
}  // namespace activity_icon_errors

struct ActivityProcessIcon {
  std::string png_base64;
  std::string content_hash;  // SHA-256 of the PNG, lower-case hex
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> png;
};

// Keys pngBase64, contentHash, width, height, in that order.
host::OrderedJson to_json(const ActivityProcessIcon& icon);

// Scaled to fit 128 x 128 (Lanczos3, up or down, aspect kept; exactly 128 x 128 is kept as it is)
// and encoded as PNG.
platform::Result<ActivityProcessIcon> icon_to_png(const platform::IconPixels& icon);

// The visible top-level windows of a process, in the system's order.
using VisibleWindowsOf = std::function<std::vector<std::uintptr_t>(std::uint32_t pid)>;

// Over the desktop's window list (minimised windows count as visible); none without one.
VisibleWindowsOf visible_windows_of(std::shared_ptr<platform::TopLevelWindows> windows);

// The process's start time when it is still the one that started at `started_at_unix_seconds`;
// otherwise "process is unavailable" or "process identity changed".
platform::Result<std::uint64_t> checked_process_start(platform::Processes& processes, std::uint32_t pid,
                                                      std::uint64_t started_at_unix_seconds);

// The icon steps alone, for a process already checked: the icon of its first visible window that
// shows one, when that converts; else the desktop's icon of its image file.
std::optional<ActivityProcessIcon> window_icon_png(platform::Icons* icons, const VisibleWindowsOf& visible_windows,
                                                   std::uint32_t pid);
platform::Result<ActivityProcessIcon> file_icon_png(platform::Icons* icons,
                                                    const std::optional<std::filesystem::path>& image_path);

// The process must still be the one that started at `started_at_unix_seconds`.
platform::Result<ActivityProcessIcon> extract_process_icon(platform::Processes& processes, platform::Icons* icons,
                                                            const VisibleWindowsOf& visible_windows, std::uint32_t pid,
                                                            std::uint64_t started_at_unix_seconds);

}  // namespace pelora
