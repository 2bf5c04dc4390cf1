#include "desktop_capture/source_validation.hpp"

#include "desktop_capture/capture_errors.hpp"
#include "desktop_capture/source_enumeration.hpp"

namespace pelora::desktop_capture {

host::Result<void> validate_capture_source(const CaptureSystem& system, SourceIdentity identity) {
  if (identity.source_kind == SourceKind::Window) {
    if (identity.handle == 0 || !system.windows) return host::make_error(errors::source_unavailable);
    auto facts = system.windows->describe(identity.handle);
    if (!facts) return host::make_error(errors::source_unavailable);
    if (!identity.process_id || *identity.process_id != facts->pid)
      return host::make_error(errors::source_identity_changed);
    std::optional<std::uint64_t> started =
        system.process_start_unix_seconds ? system.process_start_unix_seconds(facts->pid) : std::nullopt;
    if (started != identity.process_started_at) return host::make_error(errors::source_identity_changed);
    if (!is_capturable_window(facts)) return host::make_error(errors::source_unavailable);
    return host::Result<void>();
  }
  if (identity.handle == 0) return host::make_error(errors::source_unavailable);
  for (const auto& monitor : list_monitor_sources(system, false)) {
    if (monitor.handle == identity.handle) return host::Result<void>();
  }
  return host::make_error(errors::source_unavailable);
}

host::Result<desktop_audio::AudioTarget> audio_target_for_source(SourceIdentity identity) {
  if (identity.source_kind == SourceKind::Window) {
    if (!identity.process_id) return host::make_error(errors::audio_process_unavailable);
    return desktop_audio::AudioTarget::process(*identity.process_id);
  }
  return desktop_audio::AudioTarget::system();
}

}  // namespace pelora::desktop_capture
