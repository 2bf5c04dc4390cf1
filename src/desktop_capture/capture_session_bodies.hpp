#pragma once
// The bodies of the four commands of a capture session (start, stop and the frame and sound
// pumps). The command surface obtains their arguments and applies the access rule first; a body
// answers its record or an error string.
#include <cstdint>

#include "desktop_capture/capture_records.hpp"
#include "desktop_capture/capture_system.hpp"
#include "desktop_capture/desktop_capture_state.hpp"
#include "host/invoke.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"
#include "host/unique_function.hpp"

namespace pelora::desktop_capture {

// The profiles a start accepts; above the capture's own limits a profile is clamped, not refused.
inline constexpr std::uint32_t MIN_PROFILE_WIDTH = 320;
inline constexpr std::uint32_t MAX_PROFILE_WIDTH = 7680;
inline constexpr std::uint32_t MIN_PROFILE_HEIGHT = 180;
inline constexpr std::uint32_t MAX_PROFILE_HEIGHT = 4320;
inline constexpr std::uint32_t MIN_PROFILE_FRAME_RATE = 1;
inline constexpr std::uint32_t MAX_PROFILE_FRAME_RATE = 120;

// On the main thread.
host::Result<DesktopCaptureStartResult> start_capture_session(host::Invoke& call, DesktopCaptureState& state,
                                                              const CaptureSystem& system,
                                                              const DesktopCaptureStartInput& input);
// At the program's end, once its event loop has ended: a running capture is stopped as a stop
// would, its thread joined; pumps still waiting answer "capture_ended".
void stop_active_capture(DesktopCaptureState& state);
// On the main thread, once the main window shows a new document: the page that ran the capture is
// gone and nobody will stop it, so it is stopped as a stop would, its sound and capture thread
// ended on the blocking pool, and a new start may come at once. True when a capture was running.
bool stop_capture_of_replaced_document(DesktopCaptureState& state, host::Runtime& runtime);

// Hears a pump's record or error string once, from whichever thread has it.
template <typename Record>
using Answered = host::UniqueFunction<void(host::Result<Record>)>;

// On a runtime worker; returns at once, and `answered` hears the outcome once the capture thread
// has been stopped and joined on the blocking pool (success is the JSON null reply).
void stop_capture_session(host::Invoke& call, DesktopCaptureState& state, const DesktopCaptureStopInput& input,
                          Answered<void> answered);

// The pumps return at once: their waits run on the blocking pool, and `answered` hears the
// outcome when the frame or chunk has been posted, or why not.
void next_capture_frame(host::Invoke& call, DesktopCaptureState& state, const DesktopCaptureNextFrameInput& input,
                        Answered<DesktopCaptureFrameInfo> answered);
void next_capture_audio(host::Invoke& call, DesktopCaptureState& state, const DesktopCaptureNextAudioInput& input,
                        Answered<DesktopCaptureAudioChunkInfo> answered);

}  // namespace pelora::desktop_capture
