#pragma once
// The Linux forms of the platform facilities, one by one, for native_services() and for the
// tests of each form.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/icons.hpp"
#include "platform/installer.hpp"
#include "platform/known_folders.hpp"
#include "platform/monitors.hpp"
#include "platform/notifications.hpp"
#include "platform/opener.hpp"
#include "platform/processes.hpp"
#include "platform/os_version.hpp"
#include "platform/quit_signals.hpp"
#include "platform/restarter.hpp"
#include "platform/share_sheet.hpp"
#include "platform/single_instance.hpp"
#include "platform/url_schemes.hpp"
#include "platform/sound_capture.hpp"
#include "platform/screen_snapshot.hpp"
#include "platform/top_level_windows.hpp"
#include "platform/screen_capture.hpp"

namespace platform::linux_forms {

// XDG user folders (XDG_DOWNLOAD_DIR, XDG_DATA_HOME when absolute) with the usual fallbacks
// under $HOME.
std::shared_ptr<KnownFolders> xdg_known_folders();

// The desktop's default handler for the address's scheme, as GIO finds it.
std::shared_ptr<Opener> gio_opener();

// exec of /proc/self/exe with the arguments the process was started with; nothing it holds open
// lives on in the new image.
std::shared_ptr<Restarter> exec_restarter();

// Writes the installer to a new private folder under the temporary directory, marks it
// executable and starts it in a session of its own with the mode's argument ("--passive",
// "--quiet", none for the basic interface), then calls `end_process(0)` (by default: flush the
// standard streams and end the process at once, without running static destructors under threads
// that are still busy).
std::shared_ptr<Installer> installer(std::function<void(int code)> end_process = {});

// SIGINT and SIGTERM, blocked in every thread and taken by one waiting thread. There is one per
// process: every call gives the same.
std::shared_ptr<QuitSignals> signal_quit_signals();

// The desktop portal's "open with" (org.freedesktop.portal.OpenURI.OpenFile, asking the user)
// where a portal answers on the session bus, otherwise GTK's application chooser for the file,
// above the sharing window. Main thread of a GTK program.
std::shared_ptr<ShareSheet> desktop_share_sheet();
// The X server's monitors (XRandR 1.5), the first one primary when the server names none.
std::shared_ptr<Monitors> x11_monitors();

// The window manager's clients, owners by X-Resource (the X11 helpers for other forms are in
// platform/src/linux/x11/).
std::shared_ptr<TopLevelWindows> x11_top_level_windows();

// Still copies: the root through shared memory, windows from their Composite pixmaps.
std::shared_ptr<ScreenSnapshot> x11_screen_snapshot();

// Whether the X server offers what screen and window capture needs (RandR, MIT-SHM, Composite).
bool x11_capture_usable();

// The build stand-in: `os_build::native_capture` once `video_usable` said yes,
// `os_build::system_sound_capture` once `sound_usable` said yes too, and
// `os_build::before_native_capture` otherwise. The probes run on a thread of their own: once at
// once, and again when the number is asked for more than `reprobe_after` after the last probe
// ended; the number always comes from what the probes said so far, without waiting. Letting it go
// waits for a probe still running, so that no probe outlives it.
std::shared_ptr<OsVersion> capability_os_version(std::function<bool()> video_usable, std::function<bool()> sound_usable,
                                                 std::chrono::milliseconds reprobe_after = std::chrono::seconds(10));

struct UnixSocketOptions {
  // Where the lock and the socket live; empty: $XDG_RUNTIME_DIR when it is private to this user,
  // else a private folder of our own under the temporary folder.
  std::filesystem::path runtime_dir;
  // How long each connection may take to deliver its message before it is dropped. Connections
  // are read side by side, so a slow one delays no other.
  std::chrono::milliseconds read_timeout{2000};
  // How long a second launch tries to reach the running instance and waits for its answer; past
  // it the launch is not taken (and must not start beside that instance).
  std::chrono::milliseconds hand_over_timeout{5000};
  // How many launches are kept while there is no handler yet (start-up), and their bytes in all:
  // far above any real burst of launches, and a bound on what a flood of them can hold. A launch
  // beyond either is not kept, and its process says so.
  std::size_t waiting_launches = 1024;
  std::size_t waiting_bytes = 64 * 1024 * 1024;
};
// The lock "<name>.lock" and the socket "<name>.sock" in the runtime folder. A claim that finds
// the lock free takes over whatever socket a crashed instance left.
std::shared_ptr<SingleInstance> unix_socket_single_instance(UnixSocketOptions options = {});

// A desktop entry "<entry_name>.desktop" for this executable with the scheme's
// x-scheme-handler type, in `applications_dir` (empty: $XDG_DATA_HOME/applications, or
// ~/.local/share/applications).
std::shared_ptr<UrlSchemes> desktop_entry_url_schemes(std::filesystem::path applications_dir = {});

// The GTK clipboard (needs the toolkit started on a display; call it on the main thread).
std::shared_ptr<Clipboard> gtk_clipboard();

// The desktop's notification service on the session bus (org.freedesktop.Notifications); a call
// it does not answer within `call_timeout` fails.
std::shared_ptr<Notifications> dbus_notifications(std::chrono::milliseconds call_timeout = std::chrono::seconds(5));

// An XDG autostart entry "<app name>.desktop" in `autostart_dir` (empty: $XDG_CONFIG_HOME/autostart,
// or ~/.config/autostart).
std::shared_ptr<Autostart> xdg_autostart(std::filesystem::path autostart_dir = {});

// This process's arguments as the kernel kept them, and its working folder.
Launch this_launch();

// Loopback recording on the sound server through libpulse (PulseAudio, or PipeWire's pulse
// server): a process tree's playback streams, everything else's, or one output's monitor. `server`
// is a libpulse server address; none means the user's own server. Never starts a server.
std::shared_ptr<SoundCapture> pulse_sound_capture(std::optional<std::string> server = std::nullopt);
// Whether that server answers a connection now (within 2 s): the probe that tells whether this
// system can capture sound at all.
bool pulse_server_usable(std::optional<std::string> server = std::nullopt);

// Processes from procfs: the executable's file name for the snapshot, /proc/<pid>/exe for the
// image path, the boot time (read once) and the start ticks for the start time. One per process.
std::shared_ptr<Processes> procfs_processes();

// Window icons from _NET_WM_ICON; file icons from the desktop entry that starts the executable,
// looked up in the icon themes (the generic program icon for executables without one).
std::shared_ptr<Icons> desktop_icons();

// Live capture of a monitor (from the root, XShm) or a window (its Composite pixmap), frames
// driven by XDamage and a pointer poll, the cursor from XFixes; one X connection per capture.
std::shared_ptr<ScreenCapture> x11_screen_capture();

}  // namespace platform::linux_forms
