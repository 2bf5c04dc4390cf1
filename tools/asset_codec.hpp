#pragma once
// Build-time side of the embedded asset table: compression of a file into its stored stream and
// the script hashes that served pages list in their policy. The generator and the tests share it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelora::assets {

using Bytes = std::vector<std::uint8_t>;

// Window every stored stream declares (22 bits: 4 MiB).
inline constexpr int stream_window_bits = 22;

// The whole file as one Brotli stream at the highest quality with a 22-bit window; an empty file
// still gets a full stream header.
Bytes compress_asset(std::span<const std::uint8_t> file);
// The window size a stream's header declares; none when the header is malformed.
std::optional<int> declared_window_bits(std::span<const std::uint8_t> stream);
// One-shot decode of a stored stream, used to check every stream before it is compiled in.
std::optional<Bytes> decode_whole_stream(std::span<const std::uint8_t> stream, std::size_t expected_size);

// "'sha256-" + base64(SHA-256(text)) + "'".
std::string sha256_source(std::string_view text);
// The hash of a script file: every CR LF pair counts as a single LF.
std::string script_file_hash(std::string_view text);

// Texts of the inline script elements of an HTML page (those without a src attribute), in
// document order, as the browser hashes them: line ends normalised the way the HTML parser does.
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace pelora::assets
