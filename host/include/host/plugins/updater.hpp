#pragma once
// The updater plugin: asks the update service for a newer release, downloads and verifies it
// with a minisign key, and installs it. Pages reach it as "plugin:updater|…"; the startup flow
// uses the same operations directly through `Updater`.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/app.hpp"
#include "host/plugin.hpp"
#include "host/result.hpp"
#include "host/types.hpp"

namespace host::updater {

struct UpdaterSettings {
  // Replaces the configured "pubkey" when set (the program passes its compiled key).
  std::optional<std::string> pubkey;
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

class Updater {
 public:
  virtual ~Updater() = default;
  // None when the service has nothing newer than the running version.
  virtual Result<std::optional<Update>> check() = 0;
  // The verified bytes of the update file.
  virtual Result<Bytes> download(const Update& update, ChunkCallback on_chunk, FinishCallback on_finish) = 0;
  // Runs the installer in the configured mode. On success the process ends with exit code 0
  // inside this call; it returns only with an error.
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
