#include "lib/app_icon.hpp"

#include <png.h>

#include <string>

extern const unsigned char pelora_application_icon_png[];
extern const std::size_t pelora_application_icon_png_size;

namespace pelora {

host::Result<host::Image> decode_png_rgba(const unsigned char* data, std::size_t size) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data, size))
    return host::Error{std::string("icon decoding failed: ") + png.message};
  png.format = PNG_FORMAT_RGBA;
  // An icon larger than this is no icon; the bound also keeps the buffer size from overflowing.
  constexpr png_uint_32 largest_side = 8192;
  if (png.width == 0 || png.height == 0 || png.width > largest_side || png.height > largest_side) {
    png_image_free(&png);
    return host::Error{"icon decoding failed: unusable image size"};
  }
  const std::size_t bytes = std::size_t(png.width) * png.height * 4;
  host::Image image;
  image.width = png.width;
  image.height = png.height;
  image.rgba.resize(bytes);
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return host::Error{"icon decoding failed: " + message};
  }
  return image;
}

host::Result<host::Image> application_icon() {
  return decode_png_rgba(pelora_application_icon_png, pelora_application_icon_png_size);
}

}  // namespace pelora
