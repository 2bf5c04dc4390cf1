#pragma once
// PNG files into 8-bit RGBA pixels.
#include <cstddef>
#include <cstdint>

#include "host/result.hpp"
#include "host/types.hpp"

namespace host {

// Any PNG colour type; fails with libpng's reason, or for sides of 0 or above 8192 pixels.
Result<Image> decode_png(const std::uint8_t* data, std::size_t size);

}  // namespace host
