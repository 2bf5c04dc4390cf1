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
  // Test builds only: endpoints and download locations may then be http:// on a loopback host.
  // Everything else must be https.
  bool allow_loopback_http = false;
  // Sent with the release-document request and the download; a configured Accept replaces the
  // default one ("application/json", "application/octet-stream").
  Headers headers;
  // A connection that cannot be made in this time is an error.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // A request that receives nothing for this long is an error, so that a server that never
  // answers ends in an error and not in a wait without end. Measured on the application's clock.
  Duration stall_timeout = std::chrono::seconds(30);
  // A limit on the whole release-document request (none: only the stall time-out).
  std::optional<Duration> check_timeout;
  std::uint64_t max_release_document_bytes = 1024 * 1024;
  std::uint64_t max_download_bytes = 1024ull * 1024 * 1024;
  // Runs the downloaded installer; none: the Linux installer of the platform layer.
  std::shared_ptr<platform::Installer> installer;
};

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
// runtime's blocking pool. Each failure is a text of its own, without a final full stop.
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
