#pragma once
// The Linux forms of the platform facilities, one by one, for native_services() and for the
// tests of each form.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/installer.hpp"
#include "platform/known_folders.hpp"
#include "platform/opener.hpp"
#include "platform/quit_signals.hpp"
#include "platform/restarter.hpp"
#include "platform/share_sheet.hpp"
#include "platform/single_instance.hpp"
#include "platform/url_schemes.hpp"
#include "platform/sound_capture.hpp"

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

struct UnixSocketOptions {
  // Where the lock and the socket live; empty: $XDG_RUNTIME_DIR when it is private to this user,
  // else a private folder of our own under the temporary folder.
  std::filesystem::path runtime_dir;
  // How long a connection may take to deliver its message before it is dropped.
  std::chrono::milliseconds read_timeout{2000};
  // How long a second launch tries to reach the running instance and waits for its answer.
  std::chrono::milliseconds hand_over_timeout{5000};
};
// The lock "<name>.lock" and the socket "<name>.sock" in the runtime folder.
std::shared_ptr<SingleInstance> unix_socket_single_instance(UnixSocketOptions options = {});

// A desktop entry "<entry_name>.desktop" for this executable with the scheme's
// x-scheme-handler type, in `applications_dir` (empty: $XDG_DATA_HOME/applications, or
// ~/.local/share/applications).
std::shared_ptr<UrlSchemes> desktop_entry_url_schemes(std::filesystem::path applications_dir = {});

// This process's arguments as the kernel kept them, and its working folder.
Launch this_launch();

// Loopback recording on the sound server through libpulse (PulseAudio, or PipeWire's pulse
// server): a process tree's playback streams, everything else's, or one output's monitor. `server`
// is a libpulse server address; none means the user's own server. Never starts a server.
std::shared_ptr<SoundCapture> pulse_sound_capture(std::optional<std::string> server = std::nullopt);

}  // namespace platform::linux_forms
