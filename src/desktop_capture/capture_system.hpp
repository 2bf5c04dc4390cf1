#pragma once
// What of the operating system the capture commands use, taken from the application's services.
// Any facility may be missing (a form not built for this system): the commands then see no
// monitors, no windows, a failing version query or failing copies.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/monitors.hpp"
#include "platform/os_version.hpp"
#include "platform/screen_capture.hpp"
#include "platform/screen_snapshot.hpp"
#include "platform/services.hpp"
#include "platform/sound_capture.hpp"
#include "platform/top_level_windows.hpp"

namespace pelora::desktop_capture {

struct CaptureSystem {
  std::shared_ptr<platform::Monitors> monitors;
  std::shared_ptr<platform::TopLevelWindows> windows;
  std::shared_ptr<platform::OsVersion> os_version;
  std::shared_ptr<platform::ScreenSnapshot> snapshot;
  std::shared_ptr<platform::ScreenCapture> screen_capture;
  std::shared_ptr<platform::SoundCapture> sound_capture;
  // The process facts a window listing keeps: the executable's full path and the start time in
  // Unix seconds, each none when it cannot be read.
  std::function<std::optional<std::string>(std::uint32_t pid)> process_image_path;
  std::function<std::optional<std::uint64_t>(std::uint32_t pid)> process_start_unix_seconds;
  std::uint32_t own_process_id = 0;

  std::optional<std::uint32_t> build_number() const;
};

CaptureSystem capture_system(const platform::Services& services);

}  // namespace pelora::desktop_capture
