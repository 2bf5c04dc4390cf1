// The updater: the release document from the first endpoint that answers, the download with its
// signature check, and the installer handed to the platform layer.
#include <algorithm>
#include <cctype>

#include "host/log.hpp"
#include "host/plugins/updater.hpp"
#include "updater_endpoint.hpp"
#include "updater_http.hpp"
#include "updater_impl.hpp"
#include "updater_minisign.hpp"
#include "updater_release.hpp"

namespace host::updater {

// Shared by check and download, so a refused request reads the same in both: 503 gives "the update
// server answered with status 503".
std::string failure::server_status(long status) {
  return "the update server answered with status " + std::to_string(status);
}

namespace {

// The program is the Windows x86-64 build; the update service knows its releases by these names.
constexpr const char* update_target = "windows";
constexpr const char* update_arch = "x86_64";
constexpr const char* update_bundle_type = "nsis";

// Compares header names without regard to case. The size test must come first, because std::equal
// with three iterators would read past the end of a shorter `b`. The casts keep bytes above 127
// from reaching tolower as negative values, which is undefined.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The configured headers, with `accept` unless they name an Accept of their own.
Headers with_accept(const Headers& configured, const char* accept) {
  // Works on a copy, so the settings keep the configured list unchanged for the next request.
  Headers headers = configured;
  // A configured "accept" in any letter case wins over the default; appending without this test
  // would send two.
  bool has_accept = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return same_name(h.first, "Accept"); });
  if (!has_accept) headers.emplace_back("Accept", accept);
  return headers;
}

// A missing or null "windows" or "installMode" means Passive, while a value that is present but
// not understood is an error, not a silent default. Names are matched exactly: "basicUi" is taken,
// "basicui" is refused.
Result<platform::InstallMode> install_mode(const Json& config) {
  auto windows = config.find("windows");
  if (windows == config.end() || windows->is_null()) return platform::InstallMode::Passive;
  if (!windows->is_object()) return Error{"the updater configuration's \"windows\" is not an object"};
  auto mode = windows->find("installMode");
  if (mode == windows->end() || mode->is_null()) return platform::InstallMode::Passive;
  if (mode->is_string()) {
    auto text = mode->get<std::string>();
    if (text == "passive") return platform::InstallMode::Passive;
    if (text == "basicUi") return platform::InstallMode::BasicUi;
    if (text == "quiet") return platform::InstallMode::Quiet;
  }
  // Reached by unknown texts and by values that are not text at all, hence dump(), which prints
  // either.
  return Error{"the updater configuration has an unknown install mode: " + mode->dump()};
}

// Keeps what make_updater has validated and carries nothing over from one call to the next: the
// Update from check brings the address and signature that download uses, and the bytes from
// download are what install takes. Both check and download block their caller until the transfer
// ends.
class HttpUpdater final : public Updater {
 public:
  HttpUpdater(std::vector<std::string> endpoints, Result<MinisignPublicKey> key, platform::InstallMode mode,
              SemanticVersion current, UpdaterSettings settings, std::shared_ptr<Clock> clock, std::stop_token stop)
      : endpoints_(std::move(endpoints)),
        key_(std::move(key)),
        mode_(mode),
        current_(std::move(current)),
        settings_(std::move(settings)),
        clock_(std::move(clock)),
        stop_(std::move(stop)) {}

  // Asks the endpoints in their configured order. A 204 or a usable document ends the search;
  // anything else is logged and the next endpoint is tried. Only the last failure reaches the
  // caller: if the first endpoint answers 503 and the second and last times out, the result is
  // server_too_slow.
  Result<std::optional<Update>> check() override {
    Error last{std::string(failure::server_unreachable)};
    for (const auto& endpoint : endpoints_) {
      HttpGet request = base_request(endpoint, "application/json");
      request.max_body_bytes = settings_.max_release_document_bytes;
      // The deadline applies to each endpoint separately, so three silent endpoints can take up to
      // three deadlines together.
      request.total_timeout = settings_.check_deadline;
      auto outcome = http_get(request, *clock_, stop_);
      if (!outcome.ok()) {
        // The log gets the address and the detail; the caller gets only a fixed text chosen by the
        // kind of failure.
        host::log::warn("update check: fetching {} failed: {}", endpoint, outcome.failure().detail);
        last = Error{std::string(check_failure_text(outcome.failure().kind))};
        continue;
      }
      auto& answer = outcome.answer();
      // No update is offered, which is a success with an empty value. This must precede the range
      // test below, as 204 would pass it and its empty body would then be parsed as a document.
      if (answer.status == 204) return std::optional<Update>();
      if (answer.status < 200 || answer.status > 299) {
        host::log::warn("update check: {} answered with status {}", endpoint, answer.status);
        last = Error{failure::server_status(answer.status)};
        continue;
      }
      // A view into the answer's bytes, valid only while `outcome` lives, that is, within this
      // round of the loop.
      std::string_view body(reinterpret_cast<const char*>(answer.body.data()), answer.body.size());
      auto update = parse_release_document(body, current_, settings_.allow_loopback_http);
      if (!update) {
        host::log::warn("update check: the answer of {} cannot be used: {}", endpoint, update.message());
        last = Error{std::string(failure::unusable_answer)};
        continue;
      }
      return update;
    }
    return last;
  }

  // Collects the whole file in memory and returns it only once its signature has been verified
  // against the key, so a caller that gets bytes has verified ones.
  Result<Bytes> download(const Update& update, ChunkCallback on_chunk, FinishCallback on_finish) override {
    HttpGet request = base_request(update.download_url, "application/octet-stream");
    request.max_body_bytes = settings_.max_download_bytes;
    // No total deadline is set here, unlike in check: a large file may take as long as it needs
    // while it keeps up the minimum rate and does not stall.
    request.minimum_rate = MinimumRate{settings_.min_download_bytes_per_sec, settings_.min_download_rate_window};
    request.on_chunk = std::move(on_chunk);
    auto outcome = http_get(request, *clock_, stop_);
    if (!outcome.ok()) {
      host::log::warn("update download: fetching {} failed: {}", update.download_url, outcome.failure().detail);
      return Error{std::string(download_failure_text(outcome.failure().kind))};
    }
    auto& answer = outcome.answer();
    if (answer.status < 200 || answer.status > 299) {
      host::log::warn("update download: {} answered with status {}", update.download_url, answer.status);
      return Error{failure::server_status(answer.status)};
    }
    // Tells that the transfer is complete, not that the file is accepted: the key and signature
    // are judged afterwards and can still fail the download.
    if (on_finish) on_finish();
    if (!key_) {
      host::log::error("update download: {}", key_.message());
      return Error{std::string(failure::unreadable_key)};
    }
    // The signature covers the complete body, so this cannot be done chunk by chunk in on_chunk.
    if (auto verified = verify_minisign(*key_, update.signature, answer.body); !verified) {
      host::log::warn("update download: the file from {} is refused: {}", update.download_url, verified.message());
      return Error{std::string(failure::bad_signature)};
    }
    host::log::info("update download: {} verified, {} bytes", update.download_url, answer.body.size());
    // `answer` is a reference into `outcome`, so without the move the whole file would be copied.
    return std::move(answer.body);
  }

  // Starts the installer in the configured mode. The signature is checked in download, not here,
  // so `bytes` must be what that call returned.
  Result<void> install(const Update&, const Bytes& bytes) override {
    if (!settings_.installer) {
      host::log::error("update install: this desktop has no installer");
      return Error{std::string(failure::installer_failed)};
    }
    // run returns a text when it failed and nothing when the installer was started.
    if (auto failure = settings_.installer->run(bytes, mode_)) {
      host::log::error("update install: the installer could not be started: {}", *failure);
      // The local variable `failure` does not hide the namespace here, since name lookup before
      // "::" skips variables.
      return Error{std::string(failure::installer_failed)};
    }
    return {};
  }

 private:
  // An oversized release document counts as an unusable answer, not as a network fault. The cases
  // are listed without a default so that the compiler can warn when a new kind is added.
  static std::string_view check_failure_text(HttpFailure::Kind kind) {
    using Kind = HttpFailure::Kind;
    switch (kind) {
      case Kind::TimedOut:
      case Kind::TooSlow: return failure::server_too_slow;
      case Kind::BrokeOff: return failure::server_broke_off;
      case Kind::TooLarge: return failure::unusable_answer;
      case Kind::ShuttingDown: return failure::shutting_down;
      case Kind::NotAllowed:
      case Kind::Unreachable: break;
    }
    return failure::server_unreachable;
  }

  // Has the same grouping as check_failure_text but the download's own texts; a new kind needs a
  // place in both.
  static std::string_view download_failure_text(HttpFailure::Kind kind) {
    using Kind = HttpFailure::Kind;
    switch (kind) {
      case Kind::TimedOut:
      case Kind::TooSlow: return failure::download_too_slow;
      case Kind::BrokeOff: return failure::download_broke_off;
      case Kind::TooLarge: return failure::download_too_large;
      case Kind::ShuttingDown: return failure::shutting_down;
      case Kind::NotAllowed:
      case Kind::Unreachable: break;
    }
    return failure::download_unreachable;
  }

  // Sets what check and download have in common. The body limit and the total deadline or minimum
  // rate differ, so each caller adds its own.
  HttpGet base_request(const std::string& url, const char* accept) const {
    HttpGet request;
    request.url = url;
    request.headers = with_accept(settings_.headers, accept);
    request.allow_loopback_http = settings_.allow_loopback_http;
    request.connect_timeout = settings_.connect_timeout;
    request.stall_timeout = settings_.stall_timeout;
    return request;
  }

  // Already filled in and checked by make_updater, and not empty.
  std::vector<std::string> endpoints_;
  // May hold an error instead of a key; download tests it before use.
  Result<MinisignPublicKey> key_;
  platform::InstallMode mode_;
  SemanticVersion current_;
  UpdaterSettings settings_;
  std::shared_ptr<Clock> clock_;
  // Ends a running transfer with ShuttingDown once a stop is requested.
  std::stop_token stop_;
};

}  // namespace

// Turns the configuration into an updater, or fails with the first thing wrong in it.
Result<std::unique_ptr<Updater>> make_updater(const AppHandle& app, const UpdaterSettings& settings) {
  const auto& plugins = app.context().config.plugins;
  auto found = plugins.find("updater");
  if (found == plugins.end() || !found->second.is_object()) return Error{"the updater has no configuration"};
  const Json& config = found->second;

  const auto& current = app.context().package_info.version;
  // Filled by position, and all four are strings, so a changed member order in EndpointValues
  // would still compile. An endpoint ending in "/{{target}}/{{arch}}" becomes "/windows/x86_64".
  EndpointValues values{update_target, update_arch, current.to_string(), update_bundle_type};
  std::vector<std::string> endpoints;
  auto listed = config.find("endpoints");
  if (listed != config.end() && !listed->is_array()) return Error{"the updater configuration's \"endpoints\" is not a list"};
  if (listed != config.end()) {
    for (const auto& entry : *listed) {
      // One bad entry fails the whole updater; it is not skipped in favour of the others.
      if (!entry.is_string()) return Error{"the updater configuration has an endpoint that is not a text"};
      // Placeholders are filled before the address check, so the check sees the address that will
      // be fetched.
      auto url = fill_endpoint(entry.get<std::string>(), values);
      if (auto allowed = check_fetch_address(url, settings.allow_loopback_http); !allowed)
        return Error{"the updater endpoint cannot be used: " + allowed.message()};
      endpoints.push_back(std::move(url));
    }
  }
  // Catches both a missing list and an empty one.
  if (endpoints.empty()) return Error{"the updater configuration has no endpoints"};

  std::string pubkey;
  // A key in the settings replaces the configured one, which is then not even required to exist.
  if (settings.pubkey) {
    pubkey = *settings.pubkey;
  } else {
    auto configured = config.find("pubkey");
    if (configured == config.end() || !configured->is_string()) return Error{"the updater configuration has no pubkey"};
    pubkey = configured->get<std::string>();
  }
  // An unreadable key still makes an updater: checks work, and every download fails its
  // verification with the reason.
  auto key = parse_minisign_public_key(pubkey);

  auto mode = install_mode(config);
  if (!mode) return mode.error();

  UpdaterSettings effective = settings;
  // An installer given in the settings comes before the platform's. If neither exists the updater
  // is still made, and install reports the failure.
  if (!effective.installer) effective.installer = app.services().installer;
  return std::unique_ptr<Updater>(std::make_unique<HttpUpdater>(std::move(endpoints), std::move(key), *mode, current,
                                                                std::move(effective), app.runtime().shared_clock(),
                                                                app.runtime().stop_token()));
}

}  // namespace host::updater
