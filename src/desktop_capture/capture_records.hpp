#pragma once
// The records the capture commands take from the page and give back. Inputs are read strictly by
// type and leniently by key: unknown keys are skipped unseen, members are examined in ascending
// byte order of their keys, and an array is read by position. Replies are written compactly with
// their keys in declared order, and an optional field without value is left out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/result.hpp"

namespace pelora::desktop_capture {

struct DesktopCaptureListInput {
  std::optional<std::string> picker_session_id;
};

struct DesktopCapturePreviewInput {
  std::string picker_session_id;
  std::string source_id;
};

struct DesktopCaptureStartInput {
  std::string picker_session_id;
  std::string source_id;
  bool include_system_audio = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;
};

struct DesktopCaptureStopInput {
  std::string capture_session_id;
};
struct DesktopCaptureNextFrameInput {
  std::string capture_session_id;
};
struct DesktopCaptureNextAudioInput {
  std::string capture_session_id;
};

// Each reader takes the JSON value of `input` and answers the record or the reader's message
// ("invalid type: …", "invalid value: …", "invalid length …", "missing field `…`").
host::Result<DesktopCaptureListInput> read_list_input(const host::Json& value);
host::Result<DesktopCapturePreviewInput> read_preview_input(const host::Json& value);
host::Result<DesktopCaptureStartInput> read_start_input(const host::Json& value);
host::Result<DesktopCaptureStopInput> read_stop_input(const host::Json& value);
host::Result<DesktopCaptureNextFrameInput> read_next_frame_input(const host::Json& value);
host::Result<DesktopCaptureNextAudioInput> read_next_audio_input(const host::Json& value);

struct DesktopCaptureCapabilities {
  bool supported = false;
  bool native_video_supported = false;
  bool system_audio_supported = false;
  std::optional<const char*> reason;
};

struct DesktopCaptureSource {
  std::string id;
  const char* kind = "";
  std::string title;
  std::optional<std::string> application_name;
  std::optional<bool> primary;
  bool audio_supported = false;
};

struct DesktopCaptureSourceList {
  std::string picker_session_id;
  std::vector<DesktopCaptureSource> sources;
};

struct DesktopCapturePreview {
  const char* mime_type = "image/jpeg";
  std::string data_base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct DesktopCaptureStartResult {
  std::string capture_session_id;
  const char* transport = "shared-buffer";
  bool audio_available = false;
};

struct DesktopCaptureFrameInfo {
  std::uint64_t sequence = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t timestamp_us = 0;
};

struct DesktopCaptureAudioChunkInfo {
  std::uint64_t sequence = 0;
  std::uint64_t frames = 0;
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  std::uint64_t timestamp_us = 0;
};

// Each reply as a JSON value with its keys in declared order, and as compact text.
host::OrderedJson to_json(const DesktopCaptureCapabilities& record);
host::OrderedJson to_json(const DesktopCaptureSource& record);
host::OrderedJson to_json(const DesktopCaptureSourceList& record);
host::OrderedJson to_json(const DesktopCapturePreview& record);
host::OrderedJson to_json(const DesktopCaptureStartResult& record);
host::OrderedJson to_json(const DesktopCaptureFrameInfo& record);
host::OrderedJson to_json(const DesktopCaptureAudioChunkInfo& record);

template <typename Record>
std::string to_json_text(const Record& record) {
  return to_json(record).dump();
}

}  // namespace pelora::desktop_capture
