/*
 * Reads a minisign public key and checks a downloaded file against a minisign signature. Both
 * inputs pass through the same steps: outer base64 is decoded to the file's text, the text is
 * split into lines, and the lines that matter are decoded once more into fixed-size binary
 * records. A caller parses the key first and hands it to the verification, which accepts the data
 * only when the signature over the data and the one over the trusted comment both hold.
 */
#include "updater_minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace host::updater {

namespace {

constexpr std::string_view trusted_prefix = "trusted comment: ";

// The static local runs sodium_init once, even with several threads arriving together. A result of
// 1 means the library was already initialised, hence >= 0 rather than == 0. Both public functions
// call this before they use libsodium.
bool init_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Text made only of white space gives an empty view, which the key parser reports as an empty key.
std::string_view trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The whole text must be base64, apart from ASCII white space anywhere in it: `base64` wraps its
// output at 76 columns and ends it with a line break, and a release or a key pasted from its
// output must still be read.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (!is_ascii_space(c)) compact.push_back(c);
  // Four characters hold at most three bytes, and the extra 3 leaves room for an incomplete last
  // group. A 56-character key line gets a buffer of 45 bytes, of which 42 are used; the resize
  // below cuts off the rest.
  std::vector<std::uint8_t> out(compact.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // No end pointer and nothing ignored: libsodium's ignore list would also pass NUL bytes.
  if (sodium_base642bin(out.data(), out.size(), compact.data(), compact.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// The file's lines without line ends; a final empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// As minisign prints it: the little-endian 64-bit id in upper-case hex.
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::string out;
  char digits[3];
  // Walking backwards puts the most significant byte first: the stored bytes 01 00 00 00 00 00 00
  // 00 print as 0000000000000001.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    std::snprintf(digits, sizeof digits, "%02X", *it);
    out += digits;
  }
  return out;
}

Error key_error(const std::string& what) { return Error{"the update verification key cannot be read: " + what}; }
// `what` continues the sentence, so it has to start with a verb, as in "is not base64".
Error signature_error(const std::string& what) { return Error{"the update signature " + what}; }

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view encoded_file) {
  if (!init_sodium()) return key_error("the crypto library could not be started");
  auto encoded = trim(encoded_file);
  if (encoded.empty()) return key_error("it is empty");
  auto file = decode_base64(encoded);
  if (!file) return key_error("it is not base64");
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  auto lines = lines_of(text);
  if (lines.size() < 2) return key_error("it is not a minisign public key");
  auto key = decode_base64(trim(lines[1]));
  // The record is a two-letter algorithm, the 8-byte key id and the 32-byte Ed25519 key, 42 bytes
  // in all. The exact size check is what makes the fixed offsets 2 and 10 below valid.
  if (!key || key->size() != 2 + 8 + 32) return key_error("its key line is not a minisign public key");
  if ((*key)[0] != 'E' || (*key)[1] != 'd') return key_error("it is not an Ed25519 key");
  MinisignPublicKey out;
  std::memcpy(out.key_id.data(), key->data() + 2, out.key_id.size());
  std::memcpy(out.key.data(), key->data() + 10, out.key.size());
  return out;
}

// The cheap checks of form come first, then the key id, and the cryptographic checks last. Any
// failure returns at once with its own message; an empty Result means that both signatures held.
Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view encoded_signature_file, const Bytes& data) {
  if (!init_sodium()) return signature_error("cannot be checked: the crypto library could not be started");
  auto file = decode_base64(encoded_signature_file);
  if (!file) return signature_error("is not base64");
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  auto lines = lines_of(text);
  if (lines.size() < 4) return signature_error("is not a minisign signature");

  auto signature = decode_base64(trim(lines[1]));
  // Same layout as the key record, with a 64-byte signature in place of the key: 2 + 8 + 64 = 74
  // bytes.
  if (!signature || signature->size() != 2 + 8 + crypto_sign_BYTES)
    return signature_error("is not a minisign signature (bad signature line)");
  bool prehashed;
  // The two forms differ only in the case of the second letter. The key itself is marked "Ed" in
  // either case, so the form is taken from the signature alone.
  if ((*signature)[0] == 'E' && (*signature)[1] == 'D') prehashed = true;
  else if ((*signature)[0] == 'E' && (*signature)[1] == 'd') prehashed = false;
  else return signature_error("uses an unknown algorithm");

  std::array<std::uint8_t, 8> key_id{};
  std::memcpy(key_id.data(), signature->data() + 2, key_id.size());
  // The id is only a label, but comparing it first tells a signature by another key apart from a
  // changed file. The signature check further down is what decides.
  if (key_id != key.key_id)
    return signature_error("was made with another key (key id " + key_id_text(key_id) + ", expected " +
                           key_id_text(key.key_id) + ")");

  if (!lines[2].starts_with(trusted_prefix)) return signature_error("is not a minisign signature (no trusted comment)");
  auto trusted_comment = lines[2].substr(trusted_prefix.size());
  auto global_signature = decode_base64(trim(lines[3]));
  if (!global_signature || global_signature->size() != crypto_sign_BYTES)
    return signature_error("is not a minisign signature (bad global signature)");

  const std::uint8_t* signature_bytes = signature->data() + 10;
  int verified;
  if (prehashed) {
    // The buffer's size selects the hash length: 64 bytes, BLAKE2b-512. Another size would give a
    // different hash and no prehashed signature would match.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature_bytes, hash.data(), hash.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature_bytes, data.data(), data.size(), key.key.data());
  }
  if (verified != 0) return signature_error("does not match the downloaded file");

  // The global signature covers the 64 raw signature bytes followed by the comment's text without
  // its "trusted comment: " prefix. The comment is therefore used untrimmed, since a dropped
  // trailing space would make the check fail.
  std::vector<std::uint8_t> signed_comment(signature_bytes, signature_bytes + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), trusted_comment.begin(), trusted_comment.end());
  if (crypto_sign_verify_detached(global_signature->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return signature_error("has a trusted comment that its global signature does not cover");
  return {};
}

}  // namespace host::updater
