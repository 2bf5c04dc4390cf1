// The four commands of a capture session. The start holds the state from its prune until it has
// stored the new session (the capture thread is started inside that hold); the pumps and the stop
// hold it only to read or take the session, never across a wait.
#include "desktop_capture/capture_session_bodies.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "desktop_audio/sound_pump.hpp"
#include "desktop_capture/capture_capabilities.hpp"
#include "desktop_capture/capture_errors.hpp"
#include "desktop_capture/capture_session.hpp"
#include "desktop_capture/capture_sound_steps.hpp"
#include "desktop_capture/shared_buffer_dispatch.hpp"
#include "desktop_capture/source_validation.hpp"
#include "host/app.hpp"
#include "host/log.hpp"
#include "platform/random.hpp"

namespace pelora::desktop_capture {
namespace {

bool profile_accepted(const DesktopCaptureStartInput& input) {
  return input.width >= MIN_PROFILE_WIDTH && input.width <= MAX_PROFILE_WIDTH && input.height >= MIN_PROFILE_HEIGHT &&
         input.height <= MAX_PROFILE_HEIGHT && input.frame_rate >= MIN_PROFILE_FRAME_RATE &&
         input.frame_rate <= MAX_PROFILE_FRAME_RATE;
}

platform::ScreenCaptureSource capture_source(const SourceIdentity& identity) {
  return {identity.source_kind == SourceKind::Window ? platform::ScreenCaptureKind::Window
                                                     : platform::ScreenCaptureKind::Monitor,
          static_cast<std::uint64_t>(identity.handle)};
}

// The queue of the session the id names, exactly as the page wrote it; none for any other id.
std::shared_ptr<FrameQueue> active_frame_queue(DesktopCaptureState& state, const std::string& capture_session_id) {
  auto fields = state.lock();
  if (!fields->active_capture_session_id || *fields->active_capture_session_id != capture_session_id) return {};
  if (!fields->active) return {};
  return fields->active->frame_queue;
}

// The frame's own buffer for the transport, which lets go of it once the bytes are in the page's
// slot: then it goes back to the capture for a later frame.
host::SharedBufferPayload frame_payload(PixelBuffer pixels) {
  auto owner = std::make_shared<PixelBuffer>(std::move(pixels));
  std::span<const std::uint8_t> bytes(owner->data(), owner->size());
  return host::SharedBufferPayload(std::move(owner), bytes);
}

std::string session_description(const SourceIdentity& source, std::uint32_t width, std::uint32_t height,
                                std::uint32_t frame_rate, bool sound) {
  const char* kind = source.source_kind == SourceKind::Window ? "window" : "monitor";
  return fmt::format("{} {:#x}, up to {}x{} at {} fps, {}", kind, source.handle, width, height, frame_rate,
                     sound ? "with sound" : "without sound");
}

}  // namespace

host::Result<DesktopCaptureStartResult> start_capture_session(host::Invoke& call, DesktopCaptureState& state,
                                                              const CaptureSystem& system,
                                                              const DesktopCaptureStartInput& input) {
  if (!profile_accepted(input)) return host::make_error(errors::capture_profile_invalid);
  if (!native_capture_supported(system.build_number())) return host::make_error(errors::native_bridge_unavailable);
  const std::shared_ptr<host::Clock> clock = call.app().runtime().shared_clock();

  auto fields = state.lock();
  prune_expired_picker_sessions(*fields, clock->steady_now());
  std::optional<SourceIdentity> identity = find_picker_source(*fields, input.picker_session_id, input.source_id);
  if (!identity) return host::make_error(errors::source_unavailable);
  if (auto valid = validate_capture_source(system, *identity); !valid) return valid.error();
  if (fields->active_capture_session_id) return host::make_error(errors::capture_already_active);
  if (!system.screen_capture) {
    return host::make_error(std::string(errors::capture_start_failed) + "no screen-capture layer on this system");
  }

  auto queue = std::make_shared<FrameQueue>(clock);
  const std::uint32_t target_width = std::min(input.width, MAX_CAPTURE_WIDTH);
  const std::uint32_t target_height = std::min(input.height, MAX_CAPTURE_HEIGHT);
  const std::uint32_t target_rate = std::min(input.frame_rate, MAX_CAPTURE_FRAME_RATE);
  CaptureTarget target{queue, target_width, target_height, target_rate};
  auto control = start_capture_session(*system.screen_capture, capture_source(*identity), std::move(target), clock);
  if (!control) return control.error();

  ActiveCaptureSession session{queue, *control, nullptr, {}};
  auto sound = open_session_sound(call, system, input, *identity, session);
  if (!sound) return sound.error();
  session.audio = std::move(*sound);

  DesktopCaptureStartResult reply;
  reply.capture_session_id = platform::uuid_v4();
  reply.audio_available = session.audio != nullptr;
  session.description = session_description(*identity, target_width, target_height, target_rate, reply.audio_available);
  host::log::info("capture {} started: {}", reply.capture_session_id, session.description);
  fields->active_capture_session_id = reply.capture_session_id;
  fields->active = std::move(session);
  return reply;
}

namespace {

// Takes the session out of the state (any session when `id` is none) so that a new start can
// come at once, and closes its queue, waking every pump.
std::optional<ActiveCaptureSession> take_session_closing_queue(DesktopCaptureState& state, const std::string* id,
                                                               const char* why) {
  std::optional<ActiveCaptureSession> session;
  std::string taken_id;
  {
    auto fields = state.lock();
    if (!fields->active_capture_session_id) return std::nullopt;
    if (id != nullptr && *fields->active_capture_session_id != *id) return std::nullopt;
    taken_id = std::move(*fields->active_capture_session_id);
    fields->active_capture_session_id.reset();
    session = std::move(fields->active);
    fields->active.reset();
  }
  if (!session) return std::nullopt;
  host::log::info("capture {} stopping ({}): {}", taken_id, why, session->description);
  if (session->frame_queue) close_frame_queue(*session->frame_queue);
  return session;
}

// The same, and the sound stops.
std::optional<ActiveCaptureSession> take_session(DesktopCaptureState& state, const std::string* id, const char* why) {
  auto session = take_session_closing_queue(state, id, why);
  if (session) close_session_sound(*session);
  return session;
}

}  // namespace

void stop_active_capture(DesktopCaptureState& state) {
  auto session = take_session(state, nullptr, "the program ends");
  if (session && session->capture_control) (void)session->capture_control->stop();
}

bool stop_capture_of_replaced_document(DesktopCaptureState& state, host::Runtime& runtime) {
  auto session = take_session_closing_queue(state, nullptr, "the main window shows a new document");
  if (!session) return false;
  // Joining the sound thread and the capture thread can take a frame interval or more: not on
  // the main thread. Nobody waits for the outcome; the next start does not need it.
  (void)runtime.spawn_blocking([session = std::move(*session)]() mutable {
    close_session_sound(session);
    if (session.capture_control) {
      if (auto stopped = session.capture_control->stop(); !stopped)
        host::log::warn("the capture of a replaced document did not stop cleanly: {}", stopped.message());
    }
    session.frame_queue.reset();
    session.audio.reset();
  });
  return true;
}

void stop_capture_session(host::Invoke& call, DesktopCaptureState& state, const DesktopCaptureStopInput& input,
                          Answered<void> answered) {
  std::optional<ActiveCaptureSession> session = take_session(state, &input.capture_session_id, "the page stopped it");
  if (!session) return answered(host::ok());
  if (!session->capture_control) {
    session->frame_queue.reset();
    session->audio.reset();
    return answered(host::ok());
  }
  // The join waits on the blocking pool and the answer comes from there: the worker is free.
  auto control = std::move(session->capture_control);
  call.app().runtime().spawn_blocking_then(
      [control = std::move(control)]() mutable {
        auto outcome = control->stop();
        control.reset();
        return outcome;
      },
      [queue = std::move(session->frame_queue), audio = std::move(session->audio),
       answered = std::move(answered)](host::Result<host::Result<void>> stopped) mutable {
        // The queue goes before the sound, as a pump that still waits may hold either.
        queue.reset();
        audio.reset();
        if (!stopped) return answered(stopped.error());
        if (!*stopped) return answered(host::make_error(errors::capture_stop_failed + stopped->message()));
        answered(host::ok());
      });
}

void next_capture_frame(host::Invoke& call, DesktopCaptureState& state, const DesktopCaptureNextFrameInput& input,
                        Answered<DesktopCaptureFrameInfo> answered) {
  std::shared_ptr<FrameQueue> queue = active_frame_queue(state, input.capture_session_id);
  if (!queue) return answered(host::make_error(errors::capture_session_unavailable));

  auto take_frame = [queue = std::move(queue)]() mutable -> host::Result<CapturedFrame> {
    auto frame = pop_frame(*queue);
    queue.reset();
    return frame;
  };
  auto deliver = [app = call.app(), window = call.window(), id = input.capture_session_id,
                  answered = std::move(answered)](host::Result<host::Result<CapturedFrame>> waited) mutable {
    if (!waited) return answered(waited.error());
    if (!*waited) return answered(waited->error());
    CapturedFrame& frame = waited->value();
    const DesktopCaptureFrameInfo info{frame.sequence, frame.width, frame.height, frame.timestamp_us};
    std::string header = video_frame_header(id, info);
    dispatch_shared_buffer(app, window, std::move(header), frame_payload(std::move(frame.pixels)),
                           [info, answered = std::move(answered)](host::Result<void> dispatched) mutable {
                             if (!dispatched) return answered(dispatched.error());
                             answered(info);
                           });
  };
  call.app().runtime().spawn_blocking_then(std::move(take_frame), std::move(deliver));
}

void next_capture_audio(host::Invoke& call, DesktopCaptureState& state, const DesktopCaptureNextAudioInput& input,
                        Answered<DesktopCaptureAudioChunkInfo> answered) {
  std::shared_ptr<desktop_audio::AudioCapture> audio;
  {
    auto fields = state.lock();
    if (!fields->active_capture_session_id || *fields->active_capture_session_id != input.capture_session_id ||
        !fields->active) {
      return answered(host::make_error(errors::capture_session_unavailable));
    }
    if (!fields->active->audio) return answered(host::make_error(errors::audio_capture_unavailable));
    audio = fields->active->audio;
  }
  desktop_audio::pump_audio_chunk(
      call.app().runtime(), std::move(audio), input.capture_session_id,
      [app = call.app(), window = call.window()](std::string header, host::Bytes payload,
                                                 desktop_audio::ChunkDelivered delivered) {
        dispatch_shared_buffer(app, window, std::move(header), std::make_shared<const host::Bytes>(std::move(payload)),
                               std::move(delivered));
      },
      std::move(answered));
}

}  // namespace pelora::desktop_capture
