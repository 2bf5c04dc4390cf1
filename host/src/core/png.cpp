#include "host/png.hpp"

#include <png.h>

#include <string>

namespace host {

Result<Image> decode_png(const std::uint8_t* data, std::size_t size) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data, size)) return Error{png.message};
  png.format = PNG_FORMAT_RGBA;
  // A larger image is no icon nor clipboard picture; the bound also keeps the size from overflowing.
  constexpr png_uint_32 largest_side = 8192;
  if (png.width == 0 || png.height == 0 || png.width > largest_side || png.height > largest_side) {
    png_image_free(&png);
    return Error{"unusable image size"};
  }
  Image image;
  image.width = png.width;
  image.height = png.height;
  image.rgba.resize(std::size_t(png.width) * png.height * 4);
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return Error{message};
  }
  return image;
}

}  // namespace host
