#include "lib/app_icon.hpp"

#include "host/png.hpp"

#include <string>

extern const unsigned char pelora_application_icon_png[];
extern const std::size_t pelora_application_icon_png_size;

namespace pelora {

host::Result<host::Image> decode_png_rgba(const unsigned char* data, std::size_t size) {
  auto image = host::decode_png(data, size);
  if (!image) return host::Error{"icon decoding failed: " + image.message()};
  return image;
}

host::Result<host::Image> application_icon() {
  return decode_png_rgba(pelora_application_icon_png, pelora_application_icon_png_size);
}

}  // namespace pelora
