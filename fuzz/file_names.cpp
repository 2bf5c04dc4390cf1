// Names from pages become files: whatever a page proposes, the sanitised name is one safe
// component, and so is every numbered name a download may take in its place, within the file
// system's limit for one name.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "lib/file_names.hpp"
#include "lib/utf8_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string name = pelora::sanitize_download_name(text);

  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(pelora::is_valid_utf8(name));
  FUZZ_CHECK(pelora::file_name_units(name) <= pelora::MAX_FILE_NAME_UNITS);
  FUZZ_CHECK(name.front() != '.' && name.back() != '.' && name.back() != ' ');
  for (char32_t c : pelora::decode_utf8(name)) FUZZ_CHECK(pelora::sanitize_file_name_chars(c) == c);
  FUZZ_CHECK(name != "." && name != "..");

  for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{UINT64_MAX}}) {
    auto numbered = pelora::numbered_file_name(name, n);
    FUZZ_CHECK(pelora::file_name_units(numbered) <= pelora::MAX_FILE_NAME_UNITS);
    FUZZ_CHECK(pelora::is_valid_utf8(numbered));
    FUZZ_CHECK(numbered.find(" (" + std::to_string(n) + ")") != std::string::npos);
  }
  return 0;
}
