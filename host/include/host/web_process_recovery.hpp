#pragma once
// What a backend does when the process behind a web view's page dies (killed, crashed, out of
// memory): the window must not stay dead. The page is loaded again, a few times a minute at
// most; a page that keeps dying gets a plain error page instead, and the window stays on it
// until another page commits there.
#include <chrono>
#include <deque>
#include <string>
#include <string_view>

#include "host/clock.hpp"

namespace host {

inline constexpr std::size_t web_process_reloads_per_period = 3;
inline constexpr Duration web_process_reload_period = std::chrono::minutes(1);

class WebProcessRecovery {
 public:
  enum class Action {
    Reload,         // load the window's page again
    ShowErrorPage,  // too many deaths lately: show web_process_error_page
    Nothing,        // the error page itself died: leave the window as it is
  };

  // The page's process ended at `now`.
  Action terminated(SteadyTime now);
  // A document other than the error page committed in the web view.
  void page_committed() { showing_error_page_ = false; }

 private:
  std::deque<SteadyTime> reloads_;  // within the last period
  bool showing_error_page_ = false;
};

// The page shown in place of `page_url` once it keeps dying; it offers to open that page again.
std::string web_process_error_page(std::string_view page_url);

}  // namespace host
