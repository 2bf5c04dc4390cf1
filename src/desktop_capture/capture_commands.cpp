// The capture commands' surface. Every command obtains its arguments first, in the order
// `window`, `state`, `input`, and only then runs its body, whose first step is the access rule:
// so a wrong window with a malformed input hears about the input.
#include "desktop_capture/capture_commands.hpp"

#include "desktop_capture/capture_capabilities.hpp"
#include "desktop_capture/capture_errors.hpp"
#include "desktop_capture/capture_session_bodies.hpp"
#include "desktop_capture/capture_system.hpp"
#include "desktop_capture/desktop_capture_state.hpp"
#include "desktop_capture/source_enumeration.hpp"
#include "desktop_capture/source_preview.hpp"
#include "host/app.hpp"
#include "platform/random.hpp"

namespace pelora::desktop_capture {

namespace {

constexpr const char* input_key = "input";

host::Error invalid_input(const host::Invoke& call, const std::string& reason) {
  return host::make_error("invalid args `" + std::string(input_key) + "` for command `" + call.command() + "`: " + reason);
}

bool from_main_window(const host::Invoke& call) { return call.window().label() == "main"; }

template <typename Record>
using Reader = host::Result<Record> (*)(const host::Json&);

template <typename Record>
host::Result<Record> required_input(const host::Invoke& call, Reader<Record> read) {
  if (call.raw_body() != nullptr) return invalid_input(call, "expected JSON arguments, found a raw byte body");
  auto value = call.arg<host::Json>(input_key);
  if (!value) return value.error();
  auto record = read(value.value());
  if (!record) return invalid_input(call, record.message());
  return record;
}

}  // namespace

// The optional `input` of the listing: absent, null or not in an object means none.
host::Result<std::optional<DesktopCaptureListInput>> desktop_capture_list_input_arg(const host::Invoke& call) {
  if (call.raw_body() != nullptr) return invalid_input(call, "expected JSON arguments, found a raw byte body");
  const host::Json* body = call.json_body();
  if (body == nullptr || !body->is_object()) return std::optional<DesktopCaptureListInput>();
  auto member = body->find(input_key);
  if (member == body->end() || member->is_null()) return std::optional<DesktopCaptureListInput>();
  auto record = read_list_input(*member);
  if (!record) return invalid_input(call, record.message());
  return std::optional<DesktopCaptureListInput>(std::move(record.value()));
}

namespace {

// The record's keys reach the page in the order of its declaration.
template <typename Record>
void resolve_record(const host::Invoke& call, const Record& record) {
  call.resolve_ordered(to_json(record));
}

template <typename Record>
void answer_record(const host::Invoke& call, const host::Result<Record>& result) {
  if (!result) return call.reject(result.message());
  resolve_record(call, result.value());
}

host::Result<std::shared_ptr<DesktopCaptureState>> state_arg(const host::Invoke& call) {
  return call.state<DesktopCaptureState>("state");
}

host::SteadyTime now(const host::Invoke& call) { return call.app().runtime().clock().steady_now(); }

// Takes a preview slot back whatever way the preview ends, a preview dropped unrun included.
class PreviewSlot {
 public:
  explicit PreviewSlot(std::shared_ptr<DesktopCaptureState> state) : state_(std::move(state)) {}
  ~PreviewSlot() {
    auto fields = state_->lock();
    if (fields->preview_in_flight > 0) --fields->preview_in_flight;
  }
  PreviewSlot(const PreviewSlot&) = delete;
  PreviewSlot& operator=(const PreviewSlot&) = delete;

 private:
  std::shared_ptr<DesktopCaptureState> state_;
};

}  // namespace

void desktop_capture_capabilities(host::Invoke& call) {
  if (!from_main_window(call)) return call.reject(errors::command_forbidden);
  resolve_record(call, probe_capture_capabilities(capture_system(call.app().services()).build_number()));
}

void desktop_capture_list_sources(host::Invoke& call) {
  auto state = state_arg(call);
  if (!state) return call.reject(state.message());
  auto input = desktop_capture_list_input_arg(call);
  if (!input) return call.reject(input.message());
  if (!from_main_window(call)) return call.reject(errors::command_forbidden);

  CaptureSystem system = capture_system(call.app().services());
  if (!native_capture_supported(system.build_number())) return call.reject(errors::native_capture_unsupported);
  // Enumerating holds no lock: it is every system call of the listing.
  auto sources = enumerate_capture_sources(system);
  std::optional<std::string> requested;
  if (input.value()) requested = input.value()->picker_session_id;
  DesktopCaptureSourceList reply;
  {
    auto fields = state.value()->lock();
    prune_expired_picker_sessions(*fields, now(call));
    reply = store_picker_listing(*fields, requested, sources, now(call), platform::uuid_v4);
  }
  resolve_record(call, reply);
}

void desktop_capture_start(host::Invoke& call) {
  auto state = state_arg(call);
  if (!state) return call.reject(state.message());
  auto input = required_input(call, read_start_input);
  if (!input) return call.reject(input.message());
  if (!from_main_window(call)) return call.reject(errors::command_forbidden);
  CaptureSystem system = capture_system(call.app().services());
  answer_record(call, start_capture_session(call, *state.value(), system, input.value()));
}

void desktop_capture_preview(host::Invoke& call) {
  auto state = state_arg(call);
  if (!state) return call.reject(state.message());
  auto input = required_input(call, read_preview_input);
  if (!input) return call.reject(input.message());
  if (!from_main_window(call)) return call.reject(errors::command_forbidden);

  std::optional<SourceIdentity> identity;
  {
    auto fields = state.value()->lock();
    prune_expired_picker_sessions(*fields, now(call));
    // While three run, every further preview is refused, whatever it names.
    if (fields->preview_in_flight >= MAX_PREVIEWS_IN_FLIGHT) return call.reject(errors::preview_busy);
    identity = find_picker_source(*fields, input->picker_session_id, input->source_id);
    if (!identity) return call.reject(errors::source_unavailable);
    ++fields->preview_in_flight;
  }
  auto slot = std::make_shared<PreviewSlot>(state.value());
  CaptureSystem system = capture_system(call.app().services());
  call.app().runtime().spawn_blocking_then(
      [system = std::move(system), identity = *identity] { return capture_source_preview(system, identity); },
      [call, slot = std::move(slot)](host::Result<host::Result<DesktopCapturePreview>> outcome) mutable {
        slot.reset();
        if (!outcome) return call.reject(outcome.message());
        answer_record(call, outcome.value());
      });
}

void desktop_capture_stop(host::Invoke& call) {
  auto state = state_arg(call);
  if (!state) return call.reject(state.message());
  auto input = required_input(call, read_stop_input);
  if (!input) return call.reject(input.message());
  if (!from_main_window(call)) return call.reject(errors::command_forbidden);
  stop_capture_session(call, *state.value(), input.value(), [call](host::Result<void> stopped) { call.answer(stopped); });
}

void desktop_capture_next_frame(host::Invoke& call) {
  auto state = state_arg(call);
  if (!state) return call.reject(state.message());
  auto input = required_input(call, read_next_frame_input);
  if (!input) return call.reject(input.message());
  if (!from_main_window(call)) return call.reject(errors::command_forbidden);
  next_capture_frame(call, *state.value(), input.value(),
                     [call](host::Result<DesktopCaptureFrameInfo> info) { answer_record(call, info); });
}

void desktop_capture_next_audio(host::Invoke& call) {
  auto state = state_arg(call);
  if (!state) return call.reject(state.message());
  auto input = required_input(call, read_next_audio_input);
  if (!input) return call.reject(input.message());
  if (!from_main_window(call)) return call.reject(errors::command_forbidden);
  next_capture_audio(call, *state.value(), input.value(),
                     [call](host::Result<DesktopCaptureAudioChunkInfo> info) { answer_record(call, info); });
}

}  // namespace pelora::desktop_capture
