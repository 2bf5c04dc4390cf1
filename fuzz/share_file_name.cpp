// The shared file's name header: on ASCII text the strict base64 reader accepts exactly what
// libsodium's strict decoder of the standard alphabet with padding accepts and gives the same
// bytes (libsodium takes some bytes above 0x7F for letters of the alphabet, so it is no guide
// there: such text is always refused); a name it lets through sanitises to one safe component.
#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "desktop_share/share_file_name.hpp"
#include "lib/file_names.hpp"
#include "lib/utf8_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto decoded = pelora::desktop_share::decode_base64_strict(value);

  bool ascii = true;
  for (char c : value) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) FUZZ_CHECK(!decoded);

  std::vector<unsigned char> expected(size / 4 * 3 + 3);
  std::size_t length = 0;
  bool accepted = sodium_base642bin(expected.data(), expected.size(), value.data(), value.size(), nullptr, &length,
                                    nullptr, sodium_base64_VARIANT_ORIGINAL) == 0;
  if (ascii) FUZZ_CHECK(decoded.has_value() == accepted);
  if (decoded) FUZZ_CHECK(*decoded == std::string(reinterpret_cast<const char*>(expected.data()), length));

  auto name = pelora::desktop_share::decode_share_file_name(value);
  FUZZ_CHECK(name.has_value() == (decoded && pelora::is_valid_utf8(*decoded)));
  if (name) {
    auto safe = pelora::sanitize_download_name(*name);
    FUZZ_CHECK(!safe.empty() && safe.find_first_of("/\\:") == std::string::npos);
  }
  return 0;
}
