/*
 * Copies the compiled-in icon bytes into an image declared as 16 by 16, so an icon of another size
 * needs both numbers changed.
 */
#include <cstddef>

#include "pelora/config/app_context.hpp"

extern const unsigned char pelora_default_window_icon[];
extern const std::size_t pelora_default_window_icon_size;

namespace pelora::config {

host::Image default_window_icon() {
  host::Image image;
  image.width = 16;
  image.height = 16;
  image.rgba.assign(pelora_default_window_icon, pelora_default_window_icon + pelora_default_window_icon_size);
  return image;
}

}  // namespace pelora::config
