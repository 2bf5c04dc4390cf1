#include "platform/sim/sim_desktop.hpp"

#include <algorithm>

namespace platform::sim {

std::vector<MonitorInfo> SimMonitors::list() {
  std::lock_guard lock(mutex_);
  std::vector<MonitorInfo> readable;
  for (const auto& monitor : monitors_) {
    if (std::find(unreadable_.begin(), unreadable_.end(), monitor.handle) == unreadable_.end())
      readable.push_back(monitor);
  }
  return readable;
}

void SimMonitors::set(std::vector<MonitorInfo> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void SimMonitors::make_unreadable(MonitorHandle handle) {
  std::lock_guard lock(mutex_);
  unreadable_.push_back(handle);
}

std::vector<WindowHandle> SimTopLevelWindows::list() {
  std::vector<WindowHandle> handles;
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    for (const auto& window : windows_) handles.push_back(window.handle);
    hook = on_listed_;
  }
  if (hook) hook();
  return handles;
}

std::optional<WindowFacts> SimTopLevelWindows::describe(WindowHandle window) {
  std::lock_guard lock(mutex_);
  for (const auto& listed : windows_) {
    if (listed.handle == window) return listed.facts;
  }
  return std::nullopt;
}

std::vector<WindowHandle> SimTopLevelWindows::windows_of_process(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  std::vector<WindowHandle> handles;
  for (const auto& window : windows_) {
    if (window.facts.pid == pid) handles.push_back(window.handle);
  }
  return handles;
}

void SimTopLevelWindows::set(std::vector<SimWindow> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

void SimTopLevelWindows::add(SimWindow window) {
  std::lock_guard lock(mutex_);
  windows_.push_back(std::move(window));
}

void SimTopLevelWindows::remove(WindowHandle window) {
  std::lock_guard lock(mutex_);
  std::erase_if(windows_, [&](const SimWindow& listed) { return listed.handle == window; });
}

bool SimTopLevelWindows::update(WindowHandle window, const std::function<void(WindowFacts&)>& change) {
  std::lock_guard lock(mutex_);
  for (auto& listed : windows_) {
    if (listed.handle != window) continue;
    change(listed.facts);
    return true;
  }
  return false;
}

void SimTopLevelWindows::on_listed(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_listed_ = std::move(hook);
}

std::optional<std::uint32_t> SimOsVersion::build_number() {
  std::lock_guard lock(mutex_);
  return build_;
}

void SimOsVersion::set(std::optional<std::uint32_t> build) {
  std::lock_guard lock(mutex_);
  build_ = build;
}

}  // namespace platform::sim

namespace platform::sim {

std::optional<SnapshotPixels> SimScreenSnapshot::filled(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t rgb) {
  SnapshotPixels pixels{width, height, MappedBytes(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < pixels.bgrx.size(); i += 4) {
    pixels.bgrx[i] = static_cast<std::uint8_t>(rgb & 0xFF);
    pixels.bgrx[i + 1] = static_cast<std::uint8_t>((rgb >> 8) & 0xFF);
    pixels.bgrx[i + 2] = static_cast<std::uint8_t>((rgb >> 16) & 0xFF);
    pixels.bgrx[i + 3] = 0x5A;  // the fourth byte means nothing
  }
  return pixels;
}

std::optional<SnapshotPixels> SimScreenSnapshot::copy_desktop(DesktopRect area) {
  struct Count {
    SimScreenSnapshot& self;
    explicit Count(SimScreenSnapshot& s) : self(s) {
      int now = ++self.in_flight_;
      int most = self.most_in_flight_.load();
      while (now > most && !self.most_in_flight_.compare_exchange_weak(most, now)) {}
    }
    ~Count() { --self.in_flight_; }
  } count(*this);
  std::function<void()> hold;
  std::uint32_t rgb = 0;
  {
    std::lock_guard lock(mutex_);
    hold = hold_;
    if (fail_desktop_) return std::nullopt;
    rgb = desktop_rgb_;
  }
  if (hold) hold();
  if (area.right <= area.left || area.bottom <= area.top) return std::nullopt;
  return filled(static_cast<std::uint32_t>(area.right - area.left),
                static_cast<std::uint32_t>(area.bottom - area.top), rgb);
}

std::optional<SnapshotPixels> SimScreenSnapshot::copy_window(WindowHandle window, std::uint32_t width,
                                                             std::uint32_t height) {
  std::function<void()> hold;
  std::optional<std::uint32_t> rgb;
  {
    std::lock_guard lock(mutex_);
    hold = hold_;
    for (auto& [handle, color] : window_rgb_) {
      if (handle == window) rgb = color;
    }
  }
  int now = ++in_flight_;
  int most = most_in_flight_.load();
  while (now > most && !most_in_flight_.compare_exchange_weak(most, now)) {}
  if (hold) hold();
  --in_flight_;
  if (!rgb || width == 0 || height == 0) return std::nullopt;
  return filled(width, height, *rgb);
}

void SimScreenSnapshot::set_desktop_color(std::uint32_t rgb) {
  std::lock_guard lock(mutex_);
  desktop_rgb_ = rgb;
}

void SimScreenSnapshot::set_window_color(WindowHandle window, std::optional<std::uint32_t> rgb) {
  std::lock_guard lock(mutex_);
  std::erase_if(window_rgb_, [&](auto& entry) { return entry.first == window; });
  if (rgb) window_rgb_.emplace_back(window, *rgb);
}

void SimScreenSnapshot::fail_desktop(bool fail) {
  std::lock_guard lock(mutex_);
  fail_desktop_ = fail;
}

void SimScreenSnapshot::hold_copies(std::function<void()> wait) {
  std::lock_guard lock(mutex_);
  hold_ = std::move(wait);
}

}  // namespace platform::sim
