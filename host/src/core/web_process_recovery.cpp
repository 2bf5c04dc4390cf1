#include "host/web_process_recovery.hpp"

#include "host/url.hpp"

namespace host {

WebProcessRecovery::Action WebProcessRecovery::terminated(SteadyTime now) {
  if (showing_error_page_) return Action::Nothing;
  while (!reloads_.empty() && now - reloads_.front() >= web_process_reload_period) reloads_.pop_front();
  if (reloads_.size() < web_process_reloads_per_period) {
    reloads_.push_back(now);
    return Action::Reload;
  }
  showing_error_page_ = true;
  return Action::ShowErrorPage;
}

namespace {

std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Only addresses that load a page are offered again, never one that would run script.
bool can_be_opened_again(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && parsed->scheme != "javascript" && parsed->scheme != "data" && parsed->scheme != "blob";
}

}  // namespace

std::string web_process_error_page(std::string_view page_url) {
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Страница не отвечает / Page not responding</title>"
      "<style>body{margin:0;height:100vh;display:flex;flex-direction:column;align-items:center;justify-content:center;"
      "gap:12px;padding:16px;box-sizing:border-box;background:#111214;color:#e8e8ea;font:15px system-ui,sans-serif;"
      "text-align:center}a{color:#8ab4ff}</style></head><body>"
      "<p>Страница несколько раз подряд перестала работать.<br>The page stopped working several times in a row.</p>";
  if (can_be_opened_again(page_url))
    page += "<p><a href=\"" + html_escaped(page_url) + "\">Открыть снова / Open it again</a></p>";
  page += "</body></html>";
  return page;
}

}  // namespace host
