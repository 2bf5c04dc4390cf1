#pragma once
// minisign signatures over Ed25519 (libsodium): the public key and the signature arrive as base64
// of their file texts. Both signature forms are understood: "Ed" signs the file itself, "ED" its
// BLAKE2b-512 hash. The trusted comment is covered by the signature's global signature.
#include <array>
#include <cstdint>
#include <string_view>

#include "host/result.hpp"
#include "host/types.hpp"

namespace host::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// From base64 of the public-key file (an untrusted comment line, then the key line).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view encoded_file);

// Checks `data` against base64 of a .minisig file (untrusted comment, signature, trusted comment,
// global signature).
Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view encoded_signature_file, const Bytes& data);

}  // namespace host::updater
