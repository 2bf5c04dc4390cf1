#pragma once
// The application's shared core. Private to the framework.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <typeindex>

#include "host/app.hpp"

namespace host {

// Counts the documents a window has shown: each page load that starts is a new one.
using DocumentCounter = std::atomic<std::uint64_t>;

// Where a channel's messages go: one document of one window.
struct ChannelTarget {
  std::weak_ptr<AppShared> app;
  std::weak_ptr<WindowImpl> window;
  std::shared_ptr<const DocumentCounter> document;
  std::uint64_t document_at_call = 0;
};

struct AppShared : std::enable_shared_from_this<AppShared> {
  AppContext context;
  Environment environment;
  std::unique_ptr<PathResolver> paths;
  std::unique_ptr<Runtime> runtime;

  mutable std::mutex mutex;  // guards the members below
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::map<std::string, std::shared_ptr<WindowImpl>> windows;
  std::map<std::string, std::weak_ptr<TrayImpl>> trays;  // by id; the backend owns them
  std::map<std::string, std::shared_ptr<DocumentCounter>> documents;  // by window label
  std::map<std::uint64_t, std::pair<std::string, EventListener>> listeners;
  std::uint64_t next_listener = 1;

  SetupHook setup;
  std::vector<WindowEventHook> window_event_hooks;
  InvokeHandler invoke_handler;
  std::vector<std::unique_ptr<Plugin>> pending_plugins;  // registered before the loop started

  std::atomic<bool> loop_ended{false};
  ResourceTable resources;
  std::set<std::string> focused_windows;  // under `mutex`, as the window events tell

  bool is_focused(const std::string& label) const;

  std::shared_ptr<Plugin> find_plugin(const std::string& name) const;
  Result<void> add_plugin(std::shared_ptr<Plugin> plugin);
  void handle_page_call(const std::string& label, PageCall call);
  // An allowed call with its body as the command reads it, to its command handler or plugin.
  void route_page_call(const std::string& label, PageCall call, std::variant<Json, Bytes> body, AccessDecision decision);
  void dispatch_window_event(const std::string& label, WindowEvent& event);
  Result<Window> create_window(WindowAttributes attributes);
  std::vector<std::string> init_scripts() const;
  Result<void> on_loop_started();
};

}  // namespace host
