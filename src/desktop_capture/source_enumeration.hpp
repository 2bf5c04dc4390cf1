#pragma once
// The sources of a listing: every monitor and every capturable top-level window of other
// programs, with cleaned texts, the process facts each window is known by, sorted and capped.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_capture/capture_system.hpp"
#include "desktop_capture/desktop_capture_state.hpp"

namespace pelora::desktop_capture {

inline constexpr std::size_t MAX_WINDOW_TEXT_UNITS = 1024;
inline constexpr std::size_t MAX_SOURCE_TITLE_CHARS = 160;
inline constexpr std::size_t MAX_APPLICATION_NAME_CHARS = 80;
inline constexpr std::size_t MAX_CAPTURE_SOURCES = 256;

// Control characters (Cc) removed, the first `limit` remaining characters kept, white space
// trimmed at both ends; none when nothing is left. `text` is valid UTF-8.
std::optional<std::string> clean_window_text(std::string_view text, std::size_t limit);

// The window filter, on the window's facts as the system gives them now.
bool is_capturable_window(const std::optional<platform::WindowFacts>& facts);

// The file name of an image path without its last extension, cleaned; none when nothing is left.
std::optional<std::string> application_name_from_path(std::string_view path);

// The first `MAX_WINDOW_TEXT_UNITS` UTF-16 units of a title, as a window text read stops there.
std::string window_text_prefix(std::string_view title);

// True when a sorts before b: monitors first, the primary first, then by lower-cased title.
bool capture_source_order(const ListedSource& a, const ListedSource& b);

// The monitors in enumeration order, numbered from 1 ("Экран 1", …).
std::vector<ListedSource> list_monitor_sources(const CaptureSystem& system, bool audio_supported);

// Monitors and windows, sorted (stably) and capped at MAX_CAPTURE_SOURCES.
std::vector<ListedSource> enumerate_capture_sources(const CaptureSystem& system);

}  // namespace pelora::desktop_capture
