#include "platform/random.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

// libsodium draws from the system's generator on every system it supports.
void random_bytes(std::uint8_t* out, std::size_t size) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    // Without OS randomness no identifier or nonce can be trusted; this is not recoverable.
    std::fputs("the system's random generator cannot be used\n", stderr);
    std::abort();
  }
  randombytes_buf(out, size);
}

std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  random_bytes(out.data(), size);
  return out;
}

std::string uuid_v4() {
  std::uint8_t b[16];
  random_bytes(b, sizeof b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  random_bytes(reinterpret_cast<std::uint8_t*>(&value), sizeof value);
  return value;
}

}  // namespace platform
