#pragma once
// The simulated desktop's monitors, top-level windows and build number, scripted by tests.
// Every form is safe to script from one thread while the program reads it from others.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/monitors.hpp"
#include "platform/os_version.hpp"
#include "platform/screen_snapshot.hpp"
#include "platform/top_level_windows.hpp"

namespace platform::sim {

class SimMonitors final : public Monitors {
 public:
  std::vector<MonitorInfo> list() override;
  // Replaces the monitors, in enumeration order.
  void set(std::vector<MonitorInfo> monitors);
  // Every listing from now on leaves out (as unreadable) the monitor with this handle.
  void make_unreadable(MonitorHandle handle);

 private:
  std::mutex mutex_;
  std::vector<MonitorInfo> monitors_;
  std::vector<MonitorHandle> unreadable_;
};

struct SimWindow {
  WindowHandle handle = 0;
  WindowFacts facts;
};

class SimTopLevelWindows final : public TopLevelWindows {
 public:
  std::vector<WindowHandle> list() override;
  std::optional<WindowFacts> describe(WindowHandle window) override;
  std::vector<WindowHandle> windows_of_process(std::uint32_t pid) override;

  // Replaces the windows, topmost first.
  void set(std::vector<SimWindow> windows);
  void add(SimWindow window);
  // The window is gone: no longer listed, and described as no window.
  void remove(WindowHandle window);
  // Changes a window's facts in place; false when there is no such window.
  bool update(WindowHandle window, const std::function<void(WindowFacts&)>& change);
  // Called after each listing, before it is returned (a window closing while the program reads
  // the desktop).
  void on_listed(std::function<void()> hook);

 private:
  std::mutex mutex_;
  std::vector<SimWindow> windows_;
  std::function<void()> on_listed_;
};

class SimOsVersion final : public OsVersion {
 public:
  explicit SimOsVersion(std::optional<std::uint32_t> build = os_build::system_sound_capture)
      : build_(build) {}
  std::optional<std::uint32_t> build_number() override;
  // none: the query fails.
  void set(std::optional<std::uint32_t> build);

 private:
  std::mutex mutex_;
  std::optional<std::uint32_t> build_;
};

}  // namespace platform::sim

namespace platform::sim {

// Copies of one colour per source, the colour scripted by handle; a failing source gives none.
class SimScreenSnapshot final : public ScreenSnapshot {
 public:
  std::optional<SnapshotPixels> copy_desktop(DesktopRect area) override;
  std::optional<SnapshotPixels> copy_window(WindowHandle window, std::uint32_t width,
                                            std::uint32_t height) override;
  // The colour (0xRRGGBB) of the desktop and of each window; windows without one fail.
  void set_desktop_color(std::uint32_t rgb);
  void set_window_color(WindowHandle window, std::optional<std::uint32_t> rgb);
  void fail_desktop(bool fail);
  // How many copies are being taken right now, and the most there ever were at once.
  int in_flight() const { return in_flight_.load(); }
  int most_in_flight() const { return most_in_flight_.load(); }
  // Every copy waits until this returns (to hold copies in flight); none: no wait.
  void hold_copies(std::function<void()> wait);

 private:
  std::optional<SnapshotPixels> filled(std::uint32_t width, std::uint32_t height, std::uint32_t rgb);
  std::mutex mutex_;
  std::uint32_t desktop_rgb_ = 0x202020;
  bool fail_desktop_ = false;
  std::vector<std::pair<WindowHandle, std::uint32_t>> window_rgb_;
  std::function<void()> hold_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> most_in_flight_{0};
};

}  // namespace platform::sim
