#pragma once
// The application icon of the main and updater windows, compiled in as a PNG file.
#include <cstddef>

#include "host/result.hpp"
#include "host/types.hpp"

namespace pelora {

// Decodes a PNG file of any colour type into 8-bit RGBA pixels.
host::Result<host::Image> decode_png_rgba(const unsigned char* data, std::size_t size);
// The compiled application icon, decoded.
host::Result<host::Image> application_icon();

}  // namespace pelora
