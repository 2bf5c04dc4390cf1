#pragma once
// The clipboard: reading and writing text, writing images. The system's clipboard belongs to the
// main thread: call these there.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace platform {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, rows top to bottom
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text, handed to `done` on the main thread once the owner has answered; an
  // error when it holds no text.
  virtual void read_text(std::function<void(Result<std::string>)> done) = 0;
  virtual Result<void> write_text(const std::string& text) = 0;
  virtual Result<void> write_image(const RgbaImage& image) = 0;
};

}  // namespace platform
