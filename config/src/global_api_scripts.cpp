/*
 * Turns the compiled-in page scripts into strings for the context. The macro declares the byte
 * array and size of each script, and global_api_scripts copies them out in a fixed order, so a new
 * script needs both a declaration and an entry in the list.
 */
#include <cstddef>

#include "pelora/config/app_context.hpp"

// The page-side scripts under host/page, compiled in by the build.
#define PELORA_PAGE_SCRIPT(name)                        \
  extern const unsigned char pelora_page_script_##name[]; \
  extern const std::size_t pelora_page_script_##name##_size;
PELORA_PAGE_SCRIPT(core)
PELORA_PAGE_SCRIPT(autostart)
PELORA_PAGE_SCRIPT(clipboard_manager)
PELORA_PAGE_SCRIPT(deep_link)
PELORA_PAGE_SCRIPT(notification)
PELORA_PAGE_SCRIPT(opener)
PELORA_PAGE_SCRIPT(process)
PELORA_PAGE_SCRIPT(updater)
#undef PELORA_PAGE_SCRIPT

namespace pelora::config {

namespace {
// The size is passed along because construction from a pointer alone would need a closing null
// byte and would stop at the first one.
std::string text(const unsigned char* bytes, std::size_t size) { return {reinterpret_cast<const char*>(bytes), size}; }
}  // namespace

// The core object first: the plugin scripts add their groups to it.
std::vector<std::string> global_api_scripts() {
  return {
      text(pelora_page_script_core, pelora_page_script_core_size),
      text(pelora_page_script_autostart, pelora_page_script_autostart_size),
      text(pelora_page_script_clipboard_manager, pelora_page_script_clipboard_manager_size),
      text(pelora_page_script_deep_link, pelora_page_script_deep_link_size),
      text(pelora_page_script_notification, pelora_page_script_notification_size),
      text(pelora_page_script_opener, pelora_page_script_opener_size),
      text(pelora_page_script_process, pelora_page_script_process_size),
      text(pelora_page_script_updater, pelora_page_script_updater_size),
  };
}

}  // namespace pelora::config
