// The public key is a build setting and the signature arrives in the release document. Reading
// either never crashes, and no signature passes that is not the one made for the file: the
// fuzzer may rewrite the signature file as it likes, but only the real signature, with its own
// trusted comment, is accepted.
//
// The first input byte chooses what the rest is:
//   0  the key as given to the updater (base64 of the key file)
//   1  the signature as the release document carries it (base64 of the .minisig file)
//   2  the text of a .minisig file, given to the updater as base64
//   3  the text of a key file, given to the updater as base64
// In 2 and 3 the same text wrapped the way `base64` writes it (76 columns, a final line break)
// must be read the same way.
#include <sodium.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "updater_minisign.hpp"

namespace {

// A key made with minisign for this target; the seeds hold signatures it made over `signed_data`.
constexpr std::string_view public_key_file =
    "untrusted comment: minisign public key 3443286EBFB3BDBC\n"
    "RWS8vbO/bihDNL+i5Ms7oheAApL9z5J6lvuufeREgtOelf3WUpjgv9FH\n";
constexpr std::string_view signed_data = "pelora update";
constexpr std::string_view trusted_comment_line = "trusted comment: timestamp:1700000000\tfile:update.bin";

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating zero
  return out;
}

std::string wrapped(const std::string& encoded) {
  std::string out;
  for (std::size_t at = 0; at < encoded.size(); at += 76) out += encoded.substr(at, 76) + "\n";
  return out;
}

const host::updater::MinisignPublicKey& trusted_key() {
  static const auto key = *host::updater::parse_minisign_public_key(base64(public_key_file));
  return key;
}

// The third line of a signature file, without its line end.
std::string_view third_line(std::string_view text) {
  for (int skip = 0; skip < 2; ++skip) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
  auto line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool verify(std::string_view encoded, std::optional<std::string_view> file_text) {
  const host::Bytes data(signed_data.begin(), signed_data.end());
  auto verified = host::updater::verify_minisign(trusted_key(), encoded, data);
  if (!verified) {
    FUZZ_CHECK(verified.message().starts_with("the update signature "));
    return false;
  }
  if (file_text) FUZZ_CHECK(third_line(*file_text) == trusted_comment_line);
  // Nothing else is signed by this signature.
  const host::Bytes other{'x'};
  FUZZ_CHECK(!host::updater::verify_minisign(trusted_key(), encoded, other).ok());
  return true;
}

std::optional<host::updater::MinisignPublicKey> read_key(std::string_view encoded) {
  auto key = host::updater::parse_minisign_public_key(encoded);
  if (!key) {
    FUZZ_CHECK(key.message().starts_with("the update verification key cannot be read: "));
    return std::nullopt;
  }
  return *key;
}

bool same_key(const std::optional<host::updater::MinisignPublicKey>& a,
              const std::optional<host::updater::MinisignPublicKey>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->key_id == b->key_id && a->key == b->key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: read_key(rest); break;
    case 1: verify(rest, std::nullopt); break;
    case 2: FUZZ_CHECK(verify(base64(rest), rest) == verify(wrapped(base64(rest)), rest)); break;
    case 3: FUZZ_CHECK(same_key(read_key(base64(rest)), read_key(wrapped(base64(rest))))); break;
  }
  return 0;
}
