#include "lib/updater_window_state.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "host/json.hpp"
#include "pelora/build_settings.hpp"

namespace pelora {

std::string_view updater_phase_text(UpdaterPhase phase) {
  switch (phase) {
    case UpdaterPhase::Checking: return "checking";
    case UpdaterPhase::Downloading: return "downloading";
    case UpdaterPhase::Installing: return "installing";
    case UpdaterPhase::Ready: return "ready";
    case UpdaterPhase::Retrying: return "retrying";
  }
  return "checking";
}

const std::string& manual_download_url() {
  static const std::string url = std::string("https://") + build::product_site_host + "/desktop.html";
  return url;
}

UpdaterWindowState::UpdaterWindowState(UpdaterPhase state_phase, std::string state_title, std::string state_detail)
    : phase(state_phase), title(std::move(state_title)), detail(std::move(state_detail)), manual_url(manual_download_url()) {}

UpdaterWindowState checking_state() {
  return {UpdaterPhase::Checking, "Проверяем обновления", "Сверяем установленную версию с последним desktop-релизом."};
}

UpdaterWindowState download_started_state(std::string_view version) {
  return {UpdaterPhase::Downloading, "Скачиваем обновление",
          "Найдена версия " + std::string(version) + ". Загружаем полный installer."};
}

UpdaterWindowState download_progress_state(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  UpdaterWindowState state{UpdaterPhase::Downloading, "Скачиваем обновление", format_download_progress(downloaded, total)};
  state.progress = download_percent(downloaded, total);
  return state;
}

UpdaterWindowState installing_state() {
  return {UpdaterPhase::Installing, "Устанавливаем обновление",
          "Применяем installer. После установки Pelora перезапустится."};
}

UpdaterWindowState up_to_date_state() {
  UpdaterWindowState state{UpdaterPhase::Ready, "Готово", "Установлена актуальная версия."};
  state.progress = 100.0;
  return state;
}

UpdaterWindowState installed_state() {
  UpdaterWindowState state{UpdaterPhase::Ready, "Готово", "Обновление установлено. Перезапускаем Pelora."};
  state.progress = 100.0;
  return state;
}

UpdaterWindowState retrying_state(std::string failure_text, std::uint64_t seconds_left, bool can_continue) {
  UpdaterWindowState state{UpdaterPhase::Retrying, "Повторная попытка", std::move(failure_text)};
  state.retry_in_seconds = seconds_left;
  state.can_continue = can_continue;
  return state;
}

UpdaterWindowState skipped_state() {
  return {UpdaterPhase::Ready, "Открываем Pelora", "Обновление пропущено администратором этого запуска."};
}

std::optional<double> download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  double percent = static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0;
  return std::clamp(percent, 0.0, 100.0);
}

std::string format_download_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  if (total && *total != 0)
    return "Загружено " + format_byte_size(downloaded) + " из " + format_byte_size(*total) + ".";
  return "Загружено " + format_byte_size(downloaded) + ".";
}

namespace {
// One decimal, rounded from the double's exact value with ties to even; independent of the
// process locale (a Russian desktop would otherwise get a decimal comma).
std::string one_decimal(double value) {
  char buffer[64];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  return std::string(buffer, written.ptr);
}

// The shortest text that reads back as the same double; integral values keep ".0".
std::string json_double(double value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, written.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string json_string(std::string_view text) {
  return host::Json(std::string(text)).dump(-1, ' ', false, host::Json::error_handler_t::replace);
}
}  // namespace

std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " Б";
  if (bytes < 1024 * 1024) return one_decimal(static_cast<double>(bytes) / 1024.0) + " КБ";
  return one_decimal(static_cast<double>(bytes) * 0x1p-20) + " МБ";
}

std::string updater_state_json(const UpdaterWindowState& state) {
  std::string out = "{\"phase\":";
  out += json_string(updater_phase_text(state.phase));
  out += ",\"title\":" + json_string(state.title);
  out += ",\"detail\":" + json_string(state.detail);
  out += ",\"progress\":" + (state.progress ? json_double(*state.progress) : std::string("null"));
  out += ",\"retryInSeconds\":" + (state.retry_in_seconds ? std::to_string(*state.retry_in_seconds) : std::string("null"));
  out += std::string(",\"canContinue\":") + (state.can_continue ? "true" : "false");
  out += ",\"manualUrl\":" + json_string(state.manual_url);
  out += "}";
  return out;
}

std::string updater_state_script(const std::string& state_json) {
  return "window.__peloraSetUpdaterState?.(" + state_json + ");";
}

void push_updater_state(const host::AppHandle& app, const std::string& script) {
  auto window = app.get_window("updater");
  if (!window) return;
  (void)window->eval(script);
}

void set_updater_window_state(const host::AppHandle& app, UpdaterWindowState state) {
  std::string script;
  try {
    script = updater_state_script(updater_state_json(state));
  } catch (const std::exception&) {
    return;
  }
  // The queued closure must not keep the application alive: a desktop that never runs it again
  // (the loop has stopped) would otherwise hold the application that holds the desktop.
  (void)app.run_on_main_thread([weak = app.downgrade(), script = std::move(script)] {
    if (auto handle = weak.upgrade()) push_updater_state(*handle, script);
  });
}

}  // namespace pelora
