// The updater plugin and the commands pages call as "plugin:updater|…". Every command works on
// the runtime's blocking pool; the main thread only hands the call over.
#include <deque>
#include <mutex>

#include "host/channel.hpp"
#include "host/plugins/updater.hpp"
#include "updater_impl.hpp"

namespace host::updater {

namespace {

// Updates found by the page's checks, named by a resource id. Pages check often and may hold an
// older answer, so a few are kept; at most one downloaded installer is held in memory.
class FoundUpdates {
 public:
  // With four kept, the fifth check pushes out the update with rid 1, and a page still using that
  // id is told to check again.
  static constexpr std::size_t kept = 4;

  // Ids start at 1 and are not reused, so an old id cannot come to name a newer update. New
  // entries go to the back, which makes the front the oldest.
  std::uint64_t add(Update update) {
    std::lock_guard lock(mutex_);
    auto rid = next_rid_++;
    entries_.push_back(Entry{rid, std::move(update), std::nullopt});
    if (entries_.size() > kept) entries_.pop_front();
    return rid;
  }

  // Hands out a copy, so the caller can go on with a long download without holding the lock and is
  // not affected when the entry is pushed out meanwhile.
  std::optional<Update> update(std::uint64_t rid) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
      if (entry.rid == rid) return entry.update;
    return std::nullopt;
  }

  void keep_bytes(std::uint64_t rid, Bytes bytes) {
    std::lock_guard lock(mutex_);
    // Every entry's bytes are released before the new ones are stored, which keeps the limit of
    // one installer. If the rid was pushed out during the download, nothing matches and the new
    // bytes are discarded.
    for (auto& entry : entries_) entry.bytes.reset();
    for (auto& entry : entries_)
      if (entry.rid == rid) entry.bytes = std::move(bytes);
  }

  // None stands both for an unknown rid and for an update without stored bytes; install() looks
  // the update up first to tell the two apart.
  std::optional<Bytes> bytes(std::uint64_t rid) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
      if (entry.rid == rid) return entry.bytes;
    return std::nullopt;
  }

  void forget(std::uint64_t rid) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [rid](const Entry& entry) { return entry.rid == rid; });
  }

 private:
  struct Entry {
    std::uint64_t rid;
    Update update;
    std::optional<Bytes> bytes;
  };
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::uint64_t next_rid_ = 1;
};

// The optional fields are left out when the release has none, rather than sent as null.
Json update_json(std::uint64_t rid, const Update& update) {
  Json out = Json::object();
  out["rid"] = rid;
  out["currentVersion"] = update.current_version;
  out["version"] = update.version;
  if (update.pub_date) out["date"] = *update.pub_date;
  if (update.notes) out["body"] = *update.notes;
  return out;
}

std::string unknown_rid(std::uint64_t rid) {
  return "no update with the resource id " + std::to_string(rid) + " is known; check for updates again";
}

// The page's progress messages for one download: "Started" with the total size (null when the
// server does not say) before the first chunk, "Progress" with each chunk's length, "Finished"
// once every byte is in (the signature check follows).
class DownloadProgress {
 public:
  explicit DownloadProgress(std::optional<Channel> channel) : channel_(std::move(channel)) {}

  // `total` matters only with the first chunk, since start() sends its message once. A 300-byte
  // file arriving as 200 and 100 gives Started 300, Progress 200, Progress 100, Finished.
  void chunk(std::uint64_t length, std::optional<std::uint64_t> total) {
    start(total);
    send({{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
  }
  void finished() {
    // A download that reported no chunk still gets its "Started", with a null length, so the page
    // sees the messages in the same order.
    start(std::nullopt);
    send({{"event", "Finished"}});
  }

 private:
  void start(std::optional<std::uint64_t> total) {
    if (started_) return;
    started_ = true;
    send({{"event", "Started"}, {"data", {{"contentLength", total ? Json(*total) : Json(nullptr)}}}});
  }
  void send(const Json& message) {
    // Without a channel the messages are dropped and the download itself goes on unchanged.
    if (channel_) channel_->send(message);
  }

  std::optional<Channel> channel_;
  bool started_ = false;
};

class UpdaterPluginImpl final : public UpdaterPlugin {
 public:
  explicit UpdaterPluginImpl(UpdaterSettings settings) : settings_(std::move(settings)) {}

  std::string name() const override { return "updater"; }

  Result<std::unique_ptr<Updater>> updater(const AppHandle& app) override { return make_updater(app, settings_); }

  // Returns true as soon as the command is recognised; the answer to the page comes later from the
  // blocking pool. False means that the command is not one of the four.
  bool invoke(const std::string& command, Invoke& call) override {
    if (command == "check") {
      run_blocking(call, [](const Session& session) { check(session); });
      return true;
    }
    if (command == "download") {
      run_blocking(call, [](const Session& session) { download(session, false); });
      return true;
    }
    if (command == "install") {
      run_blocking(call, [](const Session& session) { install(session); });
      return true;
    }
    if (command == "download_and_install") {
      run_blocking(call, [](const Session& session) { download(session, true); });
      return true;
    }
    return false;
  }

 private:
  // What a task needs, held by value so that it does not refer back to the plugin or to the
  // caller's Invoke. `found` is shared instead of copied: what one command stores must be visible
  // to the next.
  struct Session {
    Invoke call;
    AppHandle app;
    UpdaterSettings settings;
    std::shared_ptr<FoundUpdates> found;
  };

  template <typename Work>
  void run_blocking(Invoke& call, Work work) {
    Session session{call, call.app(), settings_, found_};
    // The task answers the call itself; a task that cannot start drops its copy, which rejects it.
    (void)call.app().runtime().spawn_blocking([session = std::move(session), work]() mutable { work(session); });
  }

  // Three answers are possible: a rejection when the updater cannot be made or the check fails,
  // null when there is nothing newer, and otherwise the update with a fresh rid for the later
  // commands.
  static void check(const Session& session) {
    auto updater = make_updater(session.app, session.settings);
    if (!updater) return session.call.reject(updater.message());
    auto update = (*updater)->check();
    if (!update) return session.call.reject(update.message());
    if (!update->has_value()) return session.call.resolve(nullptr);
    auto rid = session.found->add(**update);
    session.call.resolve(update_json(rid, **update));
  }

  // Serves both download commands. The arguments and the rid are checked before an updater is
  // made, so a bad call is rejected without any network traffic.
  static void download(const Session& session, bool then_install) {
    auto rid = session.call.arg<std::uint64_t>("rid");
    if (!rid) return session.call.reject(rid.message());
    auto progress = session.call.channel("onEvent");
    if (!progress) return session.call.reject(progress.message());
    auto update = session.found->update(*rid);
    if (!update) return session.call.reject(unknown_rid(*rid));
    auto updater = make_updater(session.app, session.settings);
    if (!updater) return session.call.reject(updater.message());
    // The callbacks below hold `report` by reference, so they are valid only while this call to
    // download() runs.
    DownloadProgress report(std::move(*progress));
    auto bytes = (*updater)->download(
        *update, [&](std::uint64_t length, std::optional<std::uint64_t> total) { report.chunk(length, total); },
        [&] { report.finished(); });
    if (!bytes) return session.call.reject(bytes.message());
    // A plain download leaves the bytes for a later "install". The combined command passes them
    // straight on and does not store them, so an installer kept from an earlier download stays
    // where it is.
    if (!then_install) {
      session.found->keep_bytes(*rid, std::move(*bytes));
      return session.call.resolve(nullptr);
    }
    auto installed = (*updater)->install(*update, *bytes);
    if (!installed) return session.call.reject(installed.message());
    // Only a successful install removes the entry. After a failure the rid remains usable, and the
    // page can try again without a new check.
    session.found->forget(*rid);
    session.call.resolve(nullptr);
  }

  static void install(const Session& session) {
    auto rid = session.call.arg<std::uint64_t>("rid");
    if (!rid) return session.call.reject(rid.message());
    auto update = session.found->update(*rid);
    if (!update) return session.call.reject(unknown_rid(*rid));
    // A second copy of the installer exists while it is being installed; the stored one stays
    // available should the install fail.
    auto bytes = session.found->bytes(*rid);
    if (!bytes) return session.call.reject("the update has not been downloaded yet");
    auto updater = make_updater(session.app, session.settings);
    if (!updater) return session.call.reject(updater.message());
    auto installed = (*updater)->install(*update, *bytes);
    if (!installed) return session.call.reject(installed.message());
    session.found->forget(*rid);
    session.call.resolve(nullptr);
  }

  UpdaterSettings settings_;
  // Shared with the running tasks, so the list stays alive until the last of them ends, even if
  // the plugin is destroyed first.
  std::shared_ptr<FoundUpdates> found_ = std::make_shared<FoundUpdates>();
};

}  // namespace

std::unique_ptr<UpdaterPlugin> make_updater_plugin(UpdaterSettings settings) {
  return std::make_unique<UpdaterPluginImpl>(std::move(settings));
}

// Null when no plugin has that name or when the one found is of another type. The pointer does not
// own the plugin, so it must not be deleted.
UpdaterPlugin* find_updater_plugin(const AppHandle& app) {
  return dynamic_cast<UpdaterPlugin*>(app.plugin("updater").get());
}

}  // namespace host::updater
