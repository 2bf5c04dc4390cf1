#pragma once
// Randomness from the OS: identifiers (picker sessions, windows, downloads, shares) and nonces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

void random_bytes(std::uint8_t* out, std::size_t size);
std::vector<std::uint8_t> random_bytes(std::size_t size);
// A version 4 UUID in hyphenated lower-case text.
std::string uuid_v4();
std::uint64_t random_u64();

}  // namespace platform
