// The capture commands' input readers and the window text cleaning take what pages and other
// programs send. A record that was read reads the same again from its object and its array form,
// and a cleaned text is short, free of control characters and trimmed.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "desktop_capture/capture_records.hpp"
#include "desktop_capture/source_enumeration.hpp"
#include "host/json.hpp"

namespace {

using namespace pelora::desktop_capture;
using host::Json;

// An accepted record is written out as an object and as an array, and both must read back with the
// same six fields. A refusal only has to carry a message.
void check_start(const Json& value) {
  auto read = read_start_input(value);
  if (!read) {
    FUZZ_CHECK(!read.message().empty());
    return;
  }
  const auto& r = read.value();
  Json object = {{"pickerSessionId", r.picker_session_id}, {"sourceId", r.source_id},
                 {"includeSystemAudio", r.include_system_audio}, {"width", r.width},
                 {"height", r.height}, {"frameRate", r.frame_rate}};
  // An array has no names, so this order is part of what is checked and must match the order
  // read_start_input expects.
  Json array = Json::array({r.picker_session_id, r.source_id, r.include_system_audio, r.width, r.height, r.frame_rate});
  for (const Json& again : {object, array}) {
    auto reread = read_start_input(again);
    FUZZ_CHECK(reread.ok());
    FUZZ_CHECK(reread->picker_session_id == r.picker_session_id && reread->source_id == r.source_id);
    FUZZ_CHECK(reread->include_system_audio == r.include_system_audio && reread->width == r.width &&
               reread->height == r.height && reread->frame_rate == r.frame_rate);
  }
}

void check_cleaning(std::string_view text) {
  // A limit of 1 is the tightest case, where the first and last character are the same one.
  for (std::size_t limit : {std::size_t{1}, MAX_APPLICATION_NAME_CHARS, MAX_SOURCE_TITLE_CHARS}) {
    auto cleaned = clean_window_text(text, limit);
    if (!cleaned) continue;
    FUZZ_CHECK(!cleaned->empty());
    const auto* bytes = reinterpret_cast<const uint8_t*>(cleaned->data());
    const auto length = static_cast<int32_t>(cleaned->size());
    int32_t at = 0;
    std::size_t count = 0;
    UChar32 first = -1, last = -1;
    while (at < length) {
      UChar32 c = 0;
      // U8_NEXT moves `at` past one character and sets c negative on ill-formed bytes, so count is
      // in code points, not bytes.
      U8_NEXT(bytes, at, length, c);
      FUZZ_CHECK(c >= 0);  // valid UTF-8
      FUZZ_CHECK(!(c <= 0x1F || (c >= 0x7F && c <= 0x9F)));
      if (first < 0) first = c;
      last = c;
      ++count;
    }
    FUZZ_CHECK(count <= limit);
    // first and last are set by now, because an empty text was refused above.
    FUZZ_CHECK(!u_hasBinaryProperty(first, UCHAR_WHITE_SPACE) && !u_hasBinaryProperty(last, UCHAR_WHITE_SPACE));
  }
  FUZZ_CHECK(window_text_prefix(text).size() <= 4 * MAX_WINDOW_TEXT_UNITS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Runs before the parse, so that input which is no JSON still exercises the cleaning.
  check_cleaning(text);
  Json value = host::parse_json_text(text);
  if (value.is_discarded()) return 0;
  // Only the start record is compared after a second reading; the readers below are called with
  // their results dropped.
  check_start(value);
  (void)read_list_input(value);
  (void)read_preview_input(value);
  (void)read_stop_input(value);
  (void)read_next_frame_input(value);
  (void)read_next_audio_input(value);
  // contains comes first because operator[] would add a missing member to this non-const value.
  if (value.is_object() && value.contains("input")) check_start(value["input"]);
  return 0;
}
