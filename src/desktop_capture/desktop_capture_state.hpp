#pragma once
// The capture subsystem's managed state: one per process, created empty at start-up. One mutex
// guards the running capture session, the picker sessions (what each listing showed the page,
// by source id) and the number of previews in flight. It is never taken while another capture
// lock is held.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop_capture/capture_records.hpp"
#include "desktop_capture/capture_session.hpp"
#include "desktop_capture/frame_queue.hpp"
#include "host/clock.hpp"

namespace pelora::desktop_audio {
class AudioCapture;
}

namespace pelora::desktop_capture {

inline constexpr std::uint64_t PICKER_SESSION_TTL_SECS = 300;
inline constexpr std::size_t MAX_PICKER_SESSIONS = 8;

enum class SourceKind : std::uint8_t { Monitor = 0, Window = 1 };

// What identified a listed source when it was listed. Two are equal when all four fields are
// (an absent value equals only another absent one).
struct SourceIdentity {
  std::optional<std::uint64_t> process_started_at;  // windows: Unix seconds, when readable
  std::optional<std::uint32_t> process_id;          // windows only
  std::uintptr_t handle = 0;                        // the monitor's or the window's handle
  SourceKind source_kind = SourceKind::Monitor;

  bool operator==(const SourceIdentity&) const = default;
};

struct SourceIdentityHash {
  std::size_t operator()(const SourceIdentity& identity) const;
};

// One enumerated source, as the listing produces it.
struct ListedSource {
  std::optional<std::uint64_t> process_started_at;
  std::optional<std::uint32_t> process_id;
  std::uintptr_t handle = 0;
  SourceKind source_kind = SourceKind::Monitor;
  std::string title;
  std::optional<std::string> application_name;
  const char* kind = "monitor";
  bool audio_supported = false;
  std::optional<bool> primary;

  SourceIdentity identity() const { return {process_started_at, process_id, handle, source_kind}; }
};

struct PickerSession {
  std::unordered_map<std::string, SourceIdentity> sources;
  host::SteadyTime created_at;  // of its last listing
};

// The running capture. Its members are shared with the pumps in flight and the stop: whoever
// lets go last destroys them.
struct ActiveCaptureSession {
  std::shared_ptr<FrameQueue> frame_queue;
  std::shared_ptr<CaptureControl> capture_control;
  std::shared_ptr<desktop_audio::AudioCapture> audio;
  // What the log says of it: kind, size, rate and sound.
  std::string description;
};

// The fields the mutex guards; reached only through `DesktopCaptureState::lock`.
struct CaptureStateFields {
  std::optional<std::string> active_capture_session_id;  // present exactly while `active` is
  std::unordered_map<std::string, PickerSession> pickers;
  std::optional<ActiveCaptureSession> active;
  std::size_t preview_in_flight = 0;
};

class DesktopCaptureState {
 public:
  DesktopCaptureState() = default;

  // The fields, with the mutex held until the guard goes.
  class Guard {
   public:
    explicit Guard(std::mutex& mutex, CaptureStateFields& fields) : lock_(mutex), fields_(fields) {}
    CaptureStateFields* operator->() const { return &fields_; }
    CaptureStateFields& operator*() const { return fields_; }

   private:
    std::unique_lock<std::mutex> lock_;
    CaptureStateFields& fields_;
  };
  Guard lock() { return Guard(mutex_, fields_); }

  bool empty() {
    auto fields = lock();
    return !fields->active_capture_session_id && fields->pickers.empty() && !fields->active &&
           fields->preview_in_flight == 0;
  }

 private:
  std::mutex mutex_;
  CaptureStateFields fields_;
};

// The operations below run with the state's mutex held by the caller.

// Removes every picker session last listed `PICKER_SESSION_TTL_SECS` or more before `now`.
void prune_expired_picker_sessions(CaptureStateFields& state, host::SteadyTime now);

// A fresh version 4 UUID in hyphenated lower-case text; tests give their own.
using MakeId = std::function<std::string()>;

// Stores a sorted, capped listing under the requested picker session when it is stored, else
// under a fresh one (evicting the session listed longest ago when 8 are stored), giving every
// source that was listed there before with an equal identity its old id. Answers the reply.
DesktopCaptureSourceList store_picker_listing(CaptureStateFields& state,
                                              const std::optional<std::string>& requested_id,
                                              const std::vector<ListedSource>& listing,
                                              host::SteadyTime now, const MakeId& make_id);

// The identity behind a source id of a picker session; none when either id is unknown. It does
// not renew the session.
std::optional<SourceIdentity> find_picker_source(const CaptureStateFields& state,
                                                 const std::string& picker_session_id,
                                                 const std::string& source_id);

}  // namespace pelora::desktop_capture
