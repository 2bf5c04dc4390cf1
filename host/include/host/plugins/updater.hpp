#pragma once
// The updater plugin: asks the update service for a newer release, downloads and verifies it
// with a minisign key, and installs it. Pages reach it as "plugin:updater|…"; the startup flow
// uses the same operations directly through `Updater`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "host/clock.hpp"
#include "host/plugin.hpp"
#include "host/result.hpp"
#include "host/types.hpp"
#include "platform/installer.hpp"

namespace host::updater {

struct UpdaterSettings {
  // Replaces the configured "pubkey" when set (the program passes its compiled key).
  std::optional<std::string> pubkey;
  // For tests against a loopback server: endpoints and download locations may then be http:// on
  // a loopback host. The program never sets it; everything else must be https.
  bool allow_loopback_http = false;
  // Sent with the release-document request and the download; a configured Accept replaces the
  // default one ("application/json", "application/octet-stream").
  Headers headers;
  // A connection that cannot be made in this time is an error.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // A request that receives nothing for this long is an error, so that a server that never
  // answers ends in an error and not in a wait without end. Measured on the application's clock.
  Duration stall_timeout = std::chrono::seconds(30);
  // The whole release-document request must be over in this time: a server that trickles its
  // answer a byte at a time never trips the stall time-out.
  Duration check_deadline = std::chrono::seconds(60);
  // For the same reason the download must average at least this many bytes per second over each
  // window of `min_download_rate_window`.
  std::uint64_t min_download_bytes_per_sec = 1024;
  Duration min_download_rate_window = std::chrono::seconds(60);
  std::uint64_t max_release_document_bytes = 1024 * 1024;
  std::uint64_t max_download_bytes = 1024ull * 1024 * 1024;
  // Runs the downloaded installer; none: the application's (its platform services').
  std::shared_ptr<platform::Installer> installer;
};

// What the updater's failures say: short, for the person in front of the window, and without
// addresses (the log has the details). Each is meant to follow a colon inside a sentence.
namespace failure {
inline constexpr std::string_view server_unreachable = "the update server could not be reached";
inline constexpr std::string_view server_too_slow = "the update server did not answer in time";
inline constexpr std::string_view server_broke_off = "the connection to the update server broke off";
inline constexpr std::string_view unusable_answer = "the update server sent an answer that cannot be used";
inline constexpr std::string_view download_unreachable = "the update file could not be fetched";
inline constexpr std::string_view download_too_slow = "the update download was too slow";
inline constexpr std::string_view download_broke_off = "the update download broke off";
inline constexpr std::string_view download_too_large = "the update file is larger than allowed";
inline constexpr std::string_view bad_signature = "the update file did not pass its signature check";
inline constexpr std::string_view unreadable_key = "the update verification key cannot be read";
inline constexpr std::string_view installer_failed = "the installer could not be started";
inline constexpr std::string_view shutting_down = "the application is shutting down";
// "the update server answered with status 503"
std::string server_status(long status);
}  // namespace failure

struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;  // base64 of the minisign signature file
};

// Called once per received chunk, with its length and the total when known, before the chunk is
// stored.
using ChunkCallback = std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> total)>;
using FinishCallback = std::function<void()>;

// Every operation blocks its thread while the network or the installer works: call them on the
// runtime's blocking pool. Each failure is one of the texts of `failure`; what exactly went wrong,
// and where, is logged.
class Updater {
 public:
  virtual ~Updater() = default;
  // None when the service has nothing newer than the running version.
  virtual Result<std::optional<Update>> check() = 0;
  // The verified bytes of the update file.
  virtual Result<Bytes> download(const Update& update, ChunkCallback on_chunk, FinishCallback on_finish) = 0;
  // Runs the installer in the configured mode. On success the process ends with exit code 0
  // inside this call; it returns only with an error (or, with a fake installer, with success).
  virtual Result<void> install(const Update& update, const Bytes& bytes) = 0;
};

class UpdaterPlugin : public Plugin {
 public:
  // Creates an updater from the plugin's configuration (endpoints, key, install mode).
  virtual Result<std::unique_ptr<Updater>> updater(const AppHandle& app) = 0;
};

std::unique_ptr<UpdaterPlugin> make_updater_plugin(UpdaterSettings settings);

// Finds the registered updater plugin of a running application.
UpdaterPlugin* find_updater_plugin(const AppHandle& app);

}  // namespace host::updater
