#include "desktop_capture/capture_capabilities.hpp"

namespace pelora::desktop_capture {

DesktopCaptureCapabilities probe_capture_capabilities(std::optional<std::uint32_t> build) {
  DesktopCaptureCapabilities capabilities;
  bool video = native_capture_supported(build);
  capabilities.supported = video;
  capabilities.native_video_supported = video;
  capabilities.system_audio_supported = system_audio_supported(build);
  if (!video) capabilities.reason = windows_version_unsupported;
  return capabilities;
}

}  // namespace pelora::desktop_capture
