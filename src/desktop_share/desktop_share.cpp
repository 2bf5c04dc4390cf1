#include "desktop_share/desktop_share.hpp"

#include <memory>
#include <span>

#include "desktop_share/share_file_name.hpp"
#include "desktop_share/share_outbox.hpp"
#include "desktop_share/share_reply.hpp"
#include "host/app.hpp"
#include "lib/file_names.hpp"
#include "lib/windows.hpp"

namespace pelora::desktop_share {

std::atomic<bool> share_in_progress{false};

namespace {
struct ShareWork {
  std::filesystem::path outbox;
  std::string file_name;
  // The request's own body: the call that holds it outlives the work, so the file is written
  // from it without another copy.
  std::span<const std::uint8_t> bytes;
};

host::Result<PreparedShare> run_share_worker_blocking(ShareWork work, platform::FileSystem& file_system,
                                                      platform::ShareSheet& sheet, host::Clock& clock) {
  ShareOutboxSystem system{file_system, sheet, clock.system_now()};
  return prepare_share_file(system, work.outbox, work.file_name, work.bytes);
}

// The sheet's report for this share: the first one reaches the command.
platform::ShareTaken on_share_data_requested(ShareReply::Sender sender) {
  // The sheet keeps its handler as a copyable function; the one sender stays shared by the copies.
  return [sender = std::make_shared<const ShareReply::Sender>(std::move(sender))](host::Result<void> taken) {
    sender->try_send(taken ? host::Result<void>() : host::Result<void>(host::Error{share_failed}));
  };
}

host::Result<void> show_share_ui(host::Window& window, platform::ShareSheet& sheet, const PreparedShare& share,
                                 ShareReply::Sender sender) {
  if (!window.impl() || !window.impl()->alive()) return host::Error{share_failed};
  auto shown = sheet.show(platform::ShareWindow{window.native_id()}, share.file_name, share.item,
                          on_share_data_requested(std::move(sender)));
  if (!shown) return host::Error{share_failed};
  return {};
}

void share_on_main_thread(host::Window window, platform::ShareSheet& sheet, const PreparedShare& share,
                          ShareReply::Sender sender) {
  if (!show_share_ui(window, sheet, share, sender.another())) sender.try_send(host::Error{share_failed});
}

void release_share_handler(platform::ShareSheet& sheet, std::unique_ptr<ShareBusyGuard> guard) {
  sheet.release();
  guard.reset();
}

std::optional<std::string> share_file_name(const host::Invoke& call) {
  auto header = call.header(share_name_header);
  if (!header || header->size() > MAX_SHARE_NAME_HEADER_BYTES) return std::nullopt;
  auto decoded = decode_share_file_name(*header);
  if (!decoded) return std::nullopt;
  return sanitize_download_name(*decoded);
}

// The share from the moment it holds the flag; the guard ends with it unless handed on.
host::Result<void> share(host::Invoke& call, const std::string& file_name, std::unique_ptr<ShareBusyGuard> guard) {
  auto app = call.app();
  auto sheet = app.services().share_sheet;
  auto file_system = app.services().file_system ? app.services().file_system : platform::standard_file_system();
  if (!sheet) return host::Error{share_failed};
  auto data = app.path().app_local_data_dir();
  if (!data) return host::Error{share_failed};

  const auto& body = *call.raw_body();
  ShareWork work{*data / share_outbox_folder_name, file_name, std::span<const std::uint8_t>(body)};
  auto& runtime = app.runtime();
  auto clock = runtime.shared_clock();
  auto prepared = runtime
                      .spawn_blocking([work = std::move(work), sheet, file_system, clock]() mutable {
                        return run_share_worker_blocking(std::move(work), *file_system, *sheet, *clock);
                      })
                      .get();
  if (!prepared || !prepared.value()) return host::Error{share_failed};

  auto [reply, sender] = ShareReply::open();
  auto posted = app.run_on_main_thread(
      [window = call.window(), sheet, share = std::move(prepared.value().value()), sender = std::move(sender)]() mutable {
        share_on_main_thread(window, *sheet, share, std::move(sender));
      });
  if (!posted) {
    reply->close_receiver();
    return host::Error{share_failed};
  }
  auto [outcome, message] =
      reply->receive_for(*clock, std::chrono::seconds(SHARE_REPLY_TIMEOUT_SECS), runtime.stop_token());
  reply->close_receiver();

  // Whatever the wait gave, the main thread unregisters the share and then clears the flag; a
  // release that cannot be posted is dropped, and the guard with it.
  auto shared_guard = std::make_shared<std::unique_ptr<ShareBusyGuard>>(std::move(guard));
  (void)app.run_on_main_thread([sheet, shared_guard] { release_share_handler(*sheet, std::move(*shared_guard)); });
  shared_guard.reset();

  if (outcome != ShareReply::Outcome::Message || !message) return host::Error{share_failed};
  return {};
}
}  // namespace

void desktop_share_file(host::Invoke& call) {
  const auto* body = call.raw_body();
  if (!body || call.window().label() != main_window_label || body->empty() || body->size() > SHARE_MAX_BYTES)
    return call.reject(share_failed);
  auto file_name = share_file_name(call);
  if (!file_name) return call.reject(share_failed);

  bool idle = false;
  if (!share_in_progress.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return call.reject(share_failed);
  auto guard = std::make_unique<ShareBusyGuard>();

  auto shared = share(call, *file_name, std::move(guard));
  if (!shared) return call.reject(share_failed);
  call.resolve("opened");
}

}  // namespace pelora::desktop_share
