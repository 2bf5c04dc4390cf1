// The capture commands' records: what each input reader takes and refuses, and how replies read.
#include <gtest/gtest.h>

#include "desktop_capture/capture_records.hpp"

namespace {

using namespace pelora::desktop_capture;
using host::Json;

// Inputs are written as text so that 30, 30.0, 3e1 and -1 reach the readers as the parser tells
// them apart.
Json parse(const char* text) { return Json::parse(text); }

// Only the start of a message is compared, so a case may stop early: the one for 3e1 leaves open
// how the number is printed.
struct StartCase {
  const char* input;
  const char* error;  // the start of the reader's message; null: read
};

// A record may come as an object or as an array in field order. Unknown keys are ignored and key
// case matters, while an array needs exactly six elements. Numbers must be integers from 0 to
// 4294967295: 30.0 is refused although its value is whole, and so are -1 and 4294967296.
TEST(CaptureRecords, StartInputIsReadStrictlyByTypeAndLenientlyByKey) {
  const StartCase cases[] = {
      {R"({"pickerSessionId":"p","sourceId":"s","includeSystemAudio":true,"width":1920,"height":1080,"frameRate":30})", nullptr},
      {R"(["p","s",false,1920,1080,30])", nullptr},
      {R"({"pickerSessionId":"p","sourceId":"s","includeSystemAudio":true,"width":0,"height":4294967295,"frameRate":0,"extra":{"x":[1,null]},"Zz":null})", nullptr},
      {R"({"pickerSessionId":"p","sourceId":"s","includeSystemAudio":true,"width":1,"height":1,"frameRate":30.0})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"pickerSessionId":"p","sourceId":"s","includeSystemAudio":true,"width":1,"height":1,"frameRate":3e1})", "invalid type: floating point"},
      {R"({"pickerSessionId":"p","sourceId":"s","includeSystemAudio":true,"width":1,"height":1,"frameRate":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"pickerSessionId":"p","sourceId":"s","includeSystemAudio":true,"width":1,"height":1,"frameRate":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"pickerSessionId":"p","sourceId":"s","includeSystemAudio":"true","width":1,"height":1,"frameRate":1})", "invalid type: string \"true\", expected a boolean"},
      {R"({"pickerSessionId":"p","sourceId":"s","includeSystemAudio":1,"width":1,"height":1,"frameRate":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"pickerSessionId":"p","sourceId":"s","includeSystemAudio":null,"width":1,"height":1,"frameRate":1})", "invalid type: null, expected a boolean"},
      {R"({"pickerSessionId":"p","sourceId":"s","includeSystemAudio":true,"width":1,"height":1})", "missing field `frameRate`"},
      // Keys are examined in byte order: `width` fails before `sourceId` is missed.
      {R"({"pickerSessionId":"p","includeSystemAudio":true,"width":"1","height":1,"frameRate":1})", "invalid type: string \"1\", expected u32"},
      // The first missing key in the record's order is reported.
      {R"({"sourceId":"s","includeSystemAudio":true,"width":1,"height":1})", "missing field `pickerSessionId`"},
      {R"({"PickerSessionId":"p","sourceId":"s","includeSystemAudio":true,"width":1,"height":1,"frameRate":1})", "missing field `pickerSessionId`"},
      {R"(["p","s",false,1920,1080])", "invalid length 5, expected struct DesktopCaptureStartInput with 6 elements"},
      {R"(["p","s",false,1920,1080,30,1])", "invalid length 7, expected struct DesktopCaptureStartInput with 6 elements"},
      {R"(["p","s",false,1920,1080,"30"])", "invalid type: string \"30\", expected u32"},
      {R"(null)", "invalid type: null, expected struct DesktopCaptureStartInput"},
      {R"("p")", "invalid type: string \"p\", expected struct DesktopCaptureStartInput"},
      {R"(12)", "invalid type: integer `12`, expected struct DesktopCaptureStartInput"},
      {R"({"pickerSessionId":7,"sourceId":"s","includeSystemAudio":true,"width":1,"height":1,"frameRate":1})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto read = read_start_input(parse(c.input));
    if (c.error == nullptr) {
      // The streamed message() is evaluated only when the assertion fails, so it is not called on
      // a successful read.
      ASSERT_TRUE(read.ok()) << read.message();
      continue;
    }
    // Success has to be ruled out before the message is compared, hence ASSERT and not EXPECT.
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.message().starts_with(c.error)) << read.message();
  }
  // The table only checks that good input is read; this checks that each array position lands in
  // its own field. A width of 0 and the largest height pass unchanged, so whether a size is usable
  // is not decided by the reader.
  auto read = read_start_input(parse(R"(["p","s",true,0,4294967295,30])"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->picker_session_id, "p");
  EXPECT_EQ(read->source_id, "s");
  EXPECT_TRUE(read->include_system_audio);
  EXPECT_EQ(read->width, 0u);
  EXPECT_EQ(read->height, 4294967295u);
  EXPECT_EQ(read->frame_rate, 30u);
}

// The one field is optional, so a missing key and an explicit null both read as none. The array
// form is stricter: its single element must be present, so [null] is read but [] is refused.
TEST(CaptureRecords, ListInputReadsNoneFromNullAndFromAnEmptyObject) {
  struct Case {
    const char* input;
    bool ok;
    std::optional<std::string> picker;
  } cases[] = {
      {"{}", true, std::nullopt},
      {R"({"pickerSessionId":null})", true, std::nullopt},
      {"[null]", true, std::nullopt},
      {R"({"pickerSessionId":"abc","other":1})", true, "abc"},
      {R"(["abc"])", true, "abc"},
      {"[]", false, std::nullopt},
      {R"(["a","b"])", false, std::nullopt},
      {R"({"pickerSessionId":5})", false, std::nullopt},
      {"true", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto read = read_list_input(parse(c.input));
    ASSERT_EQ(read.ok(), c.ok);
    // The value is looked at only after a successful read; a refused one has no record to compare.
    if (c.ok) {
      EXPECT_EQ(read->picker_session_id, c.picker);
    }
  }
  // One expected element is written in the singular, unlike the "6 elements" of the start record.
  EXPECT_EQ(read_list_input(parse("[]")).message(),
            "invalid length 0, expected struct DesktopCaptureListInput with 1 element");
}

TEST(CaptureRecords, SessionAndPreviewInputsNeedTheirStrings) {
  using Reader = bool (*)(const Json&);
  // Lambdas without captures convert to plain function pointers. Each reduces its reader's result
  // to ok(), so readers with different record types fit one table.
  const std::pair<const char*, Reader> session_readers[] = {
      {"stop", [](const Json& v) { return read_stop_input(v).ok(); }},
      {"next_frame", [](const Json& v) { return read_next_frame_input(v).ok(); }},
      {"next_audio", [](const Json& v) { return read_next_audio_input(v).ok(); }},
  };
  for (const auto& [name, read] : session_readers) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(read(parse(R"({"captureSessionId":"x"})")));
    EXPECT_TRUE(read(parse(R"(["x"])")));
    EXPECT_FALSE(read(parse("{}")));
    EXPECT_FALSE(read(parse(R"({"captureSessionId":1})")));
    // Null is refused here, unlike in the list input, because the session id is required.
    EXPECT_FALSE(read(parse(R"({"captureSessionId":null})")));
    EXPECT_FALSE(read(parse(R"([])")));
  }
  EXPECT_EQ(read_stop_input(parse("{}")).message(), "missing field `captureSessionId`");
  EXPECT_EQ(read_preview_input(parse(R"(["p"])")).message(),
            "invalid length 1, expected struct DesktopCapturePreviewInput with 2 elements");
  // Ids are taken as they come: no trimming, any length.
  std::string long_id(10240, 'x');
  // The spaces around p and all 10240 characters have to come back untouched, since an id altered
  // by the reader would no longer match the one issued.
  auto preview = read_preview_input(Json{{"pickerSessionId", " p "}, {"sourceId", long_id}});
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(preview->picker_session_id, " p ");
  EXPECT_EQ(preview->source_id, long_id);
  // A long value in a message is cut: the page already has it.
  auto refused = read_preview_input(Json{{"pickerSessionId", Json::array()}, {"sourceId", 1}});
  EXPECT_EQ(refused.message(), "invalid type: sequence, expected a string");
  // The long string stands where the record should be, so the type error would quote it; under 200
  // bytes in total shows that the quote was shortened.
  EXPECT_LT(read_start_input(Json(long_id)).message().size(), 200u);
}

TEST(CaptureRecords, RepliesKeepTheirKeyOrderAndLeaveOutWhatHasNoValue) {
  // An absent reason drops its key altogether instead of writing null. Comparing whole strings
  // also pins the key order and the lack of spaces.
  DesktopCaptureCapabilities supported{true, true, false, std::nullopt};
  EXPECT_EQ(to_json_text(supported), R"({"supported":true,"nativeVideoSupported":true,"systemAudioSupported":false})");
  DesktopCaptureCapabilities unsupported{false, false, false, "windows_version_unsupported"};
  EXPECT_EQ(to_json_text(unsupported),
            R"({"supported":false,"nativeVideoSupported":false,"systemAudioSupported":false,"reason":"windows_version_unsupported"})");

  // Each entry lacks a different optional value: the monitor has no applicationName and the window
  // no primary flag. The second title shows the escaping: tab and quotes get a backslash, while
  // the slash and non-ASCII letters are written as they are.
  DesktopCaptureSourceList list{"pid", {{"a", "monitor", "Экран 1", std::nullopt, true, true},
                                        {"b", "window", "Tab\t\"q\" / é", "app", std::nullopt, false}}};
  EXPECT_EQ(to_json_text(list),
            R"({"pickerSessionId":"pid","sources":[{"id":"a","kind":"monitor","title":"Экран 1","primary":true,"audioSupported":true},)"
            R"({"id":"b","kind":"window","title":"Tab\t\"q\" / é","applicationName":"app","audioSupported":false}]})");
  // No sources still gives the key with an empty array, unlike an absent optional value.
  EXPECT_EQ(to_json_text(DesktopCaptureSourceList{"x", {}}), R"({"pickerSessionId":"x","sources":[]})");
  EXPECT_EQ(to_json_text(DesktopCapturePreview{"image/jpeg", "QUJD", 2, 3}),
            R"({"mimeType":"image/jpeg","dataBase64":"QUJD","width":2,"height":3})");
  EXPECT_EQ(to_json_text(DesktopCaptureStartResult{"id", "shared-buffer", true}),
            R"({"captureSessionId":"id","transport":"shared-buffer","audioAvailable":true})");
  // This is the largest unsigned 64-bit number. Passing it through a signed integer or a double
  // would change the digits.
  EXPECT_EQ(to_json_text(DesktopCaptureFrameInfo{18446744073709551615ull, 2, 4, 5}),
            R"({"sequence":18446744073709551615,"width":2,"height":4,"timestampUs":5})");
  EXPECT_EQ(to_json_text(DesktopCaptureAudioChunkInfo{1, 960, 2, 48000, 20000}),
            R"({"sequence":1,"frames":960,"channels":2,"sampleRate":48000,"timestampUs":20000})");
  // Control characters are escaped.
  EXPECT_EQ(to_json_text(DesktopCaptureSource{"i", "window", std::string("a\x01z"), std::nullopt, std::nullopt, false}),
            R"({"id":"i","kind":"window","title":"a\u0001z","audioSupported":false})");
}

}  // namespace
