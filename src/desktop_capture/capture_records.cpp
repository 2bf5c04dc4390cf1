#include "desktop_capture/capture_records.hpp"

#include <array>
#include <limits>
#include <span>
#include <variant>

namespace pelora::desktop_capture {

namespace {

using host::Json;
using host::OrderedJson;

enum class FieldKind { string, optional_string, boolean, u32 };

struct FieldSpec {
  const char* key;
  FieldKind kind;
};

// A field's value once read; monostate is the none of an optional string.
using FieldValue = std::variant<std::monostate, std::string, bool, std::uint32_t>;
using Fields = std::vector<std::optional<FieldValue>>;

host::Error wrong_type(const Json& value, const std::string& expected) { return host::json_wrong_type(value, expected); }

host::Result<FieldValue> read_field(const Json& value, FieldKind kind) {
  switch (kind) {
    case FieldKind::string:
      if (!value.is_string()) return wrong_type(value, "a string");
      return FieldValue(value.get<std::string>());
    case FieldKind::optional_string:
      if (value.is_null()) return FieldValue(std::monostate{});
      if (!value.is_string()) return wrong_type(value, "a string or null");
      return FieldValue(value.get<std::string>());
    case FieldKind::boolean:
      if (!value.is_boolean()) return wrong_type(value, "a boolean");
      return FieldValue(value.get<bool>());
    case FieldKind::u32: {
      auto number = host::read_json<std::uint32_t>(value);
      if (!number) return number.error();
      return FieldValue(*number);
    }
  }
  return wrong_type(value, "a value");
}

std::string elements(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element" : " elements");
}

host::Result<Fields> read_fields(const Json& value, const char* record, std::span<const FieldSpec> specs) {
  const std::string expected = std::string("struct ") + record;
  Fields fields(specs.size());
  if (value.is_array()) {
    if (value.size() != specs.size()) {
      return host::make_error("invalid length " + std::to_string(value.size()) + ", expected " +
                              expected + " with " + elements(specs.size()));
    }
    for (std::size_t i = 0; i < specs.size(); ++i) {
      auto read = read_field(value[i], specs[i].kind);
      if (!read) return read.error();
      fields[i] = std::move(read.value());
    }
    return fields;
  }
  if (!value.is_object()) return wrong_type(value, expected);
  // The object's members come in ascending byte order of their keys.
  for (const auto& [key, member] : value.items()) {
    for (std::size_t i = 0; i < specs.size(); ++i) {
      if (key != specs[i].key) continue;
      auto read = read_field(member, specs[i].kind);
      if (!read) return read.error();
      fields[i] = std::move(read.value());
    }
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (fields[i]) continue;
    if (specs[i].kind == FieldKind::optional_string) {
      fields[i] = FieldValue(std::monostate{});
      continue;
    }
    return host::make_error(std::string("missing field `") + specs[i].key + "`");
  }
  return fields;
}

std::string take_string(std::optional<FieldValue>& field) { return std::get<std::string>(std::move(*field)); }
std::optional<std::string> take_optional_string(std::optional<FieldValue>& field) {
  if (std::holds_alternative<std::monostate>(*field)) return std::nullopt;
  return std::get<std::string>(std::move(*field));
}

constexpr std::array<FieldSpec, 1> list_fields{{{"pickerSessionId", FieldKind::optional_string}}};
constexpr std::array<FieldSpec, 2> preview_fields{{{"pickerSessionId", FieldKind::string},
                                                   {"sourceId", FieldKind::string}}};
constexpr std::array<FieldSpec, 6> start_fields{{{"pickerSessionId", FieldKind::string},
                                                 {"sourceId", FieldKind::string},
                                                 {"includeSystemAudio", FieldKind::boolean},
                                                 {"width", FieldKind::u32},
                                                 {"height", FieldKind::u32},
                                                 {"frameRate", FieldKind::u32}}};
constexpr std::array<FieldSpec, 1> session_fields{{{"captureSessionId", FieldKind::string}}};

template <typename Record>
host::Result<Record> read_session_input(const Json& value, const char* name) {
  auto fields = read_fields(value, name, session_fields);
  if (!fields) return fields.error();
  return Record{take_string(fields.value()[0])};
}

}  // namespace

host::Result<DesktopCaptureListInput> read_list_input(const Json& value) {
  auto fields = read_fields(value, "DesktopCaptureListInput", list_fields);
  if (!fields) return fields.error();
  return DesktopCaptureListInput{take_optional_string(fields.value()[0])};
}

host::Result<DesktopCapturePreviewInput> read_preview_input(const Json& value) {
  auto fields = read_fields(value, "DesktopCapturePreviewInput", preview_fields);
  if (!fields) return fields.error();
  auto& f = fields.value();
  return DesktopCapturePreviewInput{take_string(f[0]), take_string(f[1])};
}

host::Result<DesktopCaptureStartInput> read_start_input(const Json& value) {
  auto fields = read_fields(value, "DesktopCaptureStartInput", start_fields);
  if (!fields) return fields.error();
  auto& f = fields.value();
  DesktopCaptureStartInput input;
  input.picker_session_id = take_string(f[0]);
  input.source_id = take_string(f[1]);
  input.include_system_audio = std::get<bool>(*f[2]);
  input.width = std::get<std::uint32_t>(*f[3]);
  input.height = std::get<std::uint32_t>(*f[4]);
  input.frame_rate = std::get<std::uint32_t>(*f[5]);
  return input;
}

host::Result<DesktopCaptureStopInput> read_stop_input(const Json& value) {
  return read_session_input<DesktopCaptureStopInput>(value, "DesktopCaptureStopInput");
}
host::Result<DesktopCaptureNextFrameInput> read_next_frame_input(const Json& value) {
  return read_session_input<DesktopCaptureNextFrameInput>(value, "DesktopCaptureNextFrameInput");
}
host::Result<DesktopCaptureNextAudioInput> read_next_audio_input(const Json& value) {
  return read_session_input<DesktopCaptureNextAudioInput>(value, "DesktopCaptureNextAudioInput");
}

OrderedJson to_json(const DesktopCaptureCapabilities& record) {
  OrderedJson json;
  json["supported"] = record.supported;
  json["nativeVideoSupported"] = record.native_video_supported;
  json["systemAudioSupported"] = record.system_audio_supported;
  if (record.reason) json["reason"] = *record.reason;
  return json;
}

OrderedJson to_json(const DesktopCaptureSource& record) {
  OrderedJson json;
  json["id"] = record.id;
  json["kind"] = record.kind;
  json["title"] = record.title;
  if (record.application_name) json["applicationName"] = *record.application_name;
  if (record.primary) json["primary"] = *record.primary;
  json["audioSupported"] = record.audio_supported;
  return json;
}

OrderedJson to_json(const DesktopCaptureSourceList& record) {
  OrderedJson json;
  json["pickerSessionId"] = record.picker_session_id;
  json["sources"] = OrderedJson::array();
  for (const auto& source : record.sources) json["sources"].push_back(to_json(source));
  return json;
}

OrderedJson to_json(const DesktopCapturePreview& record) {
  OrderedJson json;
  json["mimeType"] = record.mime_type;
  json["dataBase64"] = record.data_base64;
  json["width"] = record.width;
  json["height"] = record.height;
  return json;
}

OrderedJson to_json(const DesktopCaptureStartResult& record) {
  OrderedJson json;
  json["captureSessionId"] = record.capture_session_id;
  json["transport"] = record.transport;
  json["audioAvailable"] = record.audio_available;
  return json;
}

OrderedJson to_json(const DesktopCaptureFrameInfo& record) {
  OrderedJson json;
  json["sequence"] = record.sequence;
  json["width"] = record.width;
  json["height"] = record.height;
  json["timestampUs"] = record.timestamp_us;
  return json;
}

OrderedJson to_json(const DesktopCaptureAudioChunkInfo& record) {
  OrderedJson json;
  json["sequence"] = record.sequence;
  json["frames"] = record.frames;
  json["channels"] = record.channels;
  json["sampleRate"] = record.sample_rate;
  json["timestampUs"] = record.timestamp_us;
  return json;
}

}  // namespace pelora::desktop_capture
