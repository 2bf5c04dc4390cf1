#include "desktop_capture/source_enumeration.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "desktop_capture/capture_capabilities.hpp"

namespace pelora::desktop_capture {

namespace {

constexpr const char* monitor_kind = "monitor";
constexpr const char* window_kind = "window";

// The code points of `text`; a byte that starts no valid sequence counts as U+FFFD.
std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> points;
  points.reserve(text.size());
  int32_t at = 0;
  const auto length = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (at < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    points.push_back(c < 0 ? 0xFFFD : c);
  }
  return points;
}

void append_utf8(std::string& out, UChar32 c) {
  uint8_t buffer[4];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer, length, 4, c, error);
  if (!error) out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

bool is_control(UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string lower_case(const std::string& text) {
  // The root locale's full lower-case mapping, final sigma included.
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

}  // namespace

std::optional<std::string> clean_window_text(std::string_view text, std::size_t limit) {
  std::vector<UChar32> kept;
  for (UChar32 c : code_points(text)) {
    if (kept.size() >= limit) break;
    if (!is_control(c)) kept.push_back(c);
  }
  auto first = std::find_if(kept.begin(), kept.end(), [](UChar32 c) { return !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); });
  auto last = std::find_if(kept.rbegin(), kept.rend(), [](UChar32 c) { return !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); });
  if (first == kept.end()) return std::nullopt;
  std::string cleaned;
  for (auto it = first; it != last.base(); ++it) append_utf8(cleaned, *it);
  return cleaned;
}

std::string window_text_prefix(std::string_view title) {
  std::string prefix;
  std::size_t units = 0;
  for (UChar32 c : code_points(title)) {
    std::size_t needed = c > 0xFFFF ? 2 : 1;
    if (units + needed > MAX_WINDOW_TEXT_UNITS) {
      // A read that stops inside a surrogate pair keeps an unpaired half, decoded as U+FFFD.
      if (units < MAX_WINDOW_TEXT_UNITS) append_utf8(prefix, 0xFFFD);
      break;
    }
    units += needed;
    append_utf8(prefix, c);
  }
  return prefix;
}

bool is_capturable_window(const std::optional<platform::WindowFacts>& facts) {
  if (!facts) return false;  // the handle names no window
  if (!facts->visible) return false;
  if (facts->shell_desktop) return false;
  if (!facts->own_root) return false;
  if (facts->title.empty()) return false;
  if (facts->tool_window) return false;
  if (facts->cloaked) return false;
  if (facts->display_affinity == platform::display_affinity_exclude_from_capture) return false;
  if (!facts->rect) return false;
  return facts->rect->right > facts->rect->left && facts->rect->bottom > facts->rect->top;
}

std::optional<std::string> application_name_from_path(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  auto dot = name.rfind('.');
  // "app", ".hidden" and ".." are used whole.
  if (dot != std::string_view::npos && dot != 0 && name != "..") name = name.substr(0, dot);
  return clean_window_text(name, MAX_APPLICATION_NAME_CHARS);
}

bool capture_source_order(const ListedSource& a, const ListedSource& b) {
  int kind = std::string_view(a.kind).compare(b.kind);
  if (kind != 0) return kind < 0;
  bool a_primary = a.primary.value_or(false), b_primary = b.primary.value_or(false);
  if (a_primary != b_primary) return a_primary;
  // Byte order of UTF-8 is code point order; the shorter of two equal prefixes first.
  return lower_case(a.title) < lower_case(b.title);
}

std::vector<ListedSource> list_monitor_sources(const CaptureSystem& system, bool audio_supported) {
  std::vector<ListedSource> sources;
  if (!system.monitors) return sources;
  std::size_t number = 0;
  for (const auto& monitor : system.monitors->list()) {
    ListedSource source;
    source.handle = monitor.handle;
    source.source_kind = SourceKind::Monitor;
    source.title = "Экран " + std::to_string(++number);
    source.kind = monitor_kind;
    source.audio_supported = audio_supported;
    source.primary = monitor.primary;
    sources.push_back(std::move(source));
  }
  return sources;
}

std::vector<ListedSource> enumerate_capture_sources(const CaptureSystem& system) {
  auto sources = list_monitor_sources(system, system_audio_supported(system.build_number()));
  if (system.windows) {
    for (platform::WindowHandle handle : system.windows->list()) {
      auto facts = system.windows->describe(handle);
      if (!is_capturable_window(facts)) continue;
      if (facts->pid == 0 || facts->pid == system.own_process_id) continue;
      auto title = clean_window_text(window_text_prefix(facts->title), MAX_SOURCE_TITLE_CHARS);
      if (!title) continue;
      ListedSource source;
      source.process_started_at = system.process_start_unix_seconds ? system.process_start_unix_seconds(facts->pid) : std::nullopt;
      source.process_id = facts->pid;
      source.handle = handle;
      source.source_kind = SourceKind::Window;
      source.title = std::move(*title);
      if (system.process_image_path) {
        if (auto path = system.process_image_path(facts->pid)) source.application_name = application_name_from_path(*path);
      }
      source.kind = window_kind;
      source.audio_supported = system_audio_supported(system.build_number());
      sources.push_back(std::move(source));
    }
  }
  std::stable_sort(sources.begin(), sources.end(), capture_source_order);
  if (sources.size() > MAX_CAPTURE_SOURCES) sources.resize(MAX_CAPTURE_SOURCES);
  return sources;
}

}  // namespace pelora::desktop_capture
