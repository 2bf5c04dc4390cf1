/*
 * Packs files into Brotli streams, reads those streams back, and builds quoted SHA-256 sources for
 * scripts. The stream functions and the script functions are independent of each other, and the
 * only state kept between calls is the result of libsodium's one-time initialisation. For a page,
 * inline_scripts walks the markup, uses read_start_tag to find where each body begins, and returns
 * texts whose newlines are already normalised, ready for sha256_source. A script file goes through
 * script_file_hash instead, which applies its own newline rule before hashing.
 */
#include "asset_codec.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace pelora::assets {

namespace {

// Lets unique_ptr release the encoder on every exit from compress_asset, including a throw.
struct EncoderDeleter {
  void operator()(BrotliEncoderState* state) const { BrotliEncoderDestroyInstance(state); }
};

// Only text is lowered, so prefix must be given in lower case. at must not exceed text.size(), or
// the unsigned subtraction wraps and the length check passes wrongly.
bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i]) return false;
  return true;
}

std::size_t find_ignoring_case(std::string_view text, std::size_t from, std::string_view needle) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i)
    if (starts_with_ignoring_case(text, i, needle)) return i;
  return std::string_view::npos;
}

// Unlike std::isspace, this leaves out vertical tab and does not depend on the locale.
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The HTML parser turns CR LF and lone CR into LF before a script's text exists.
std::string normalise_html_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skipping the LF of a pair keeps it from counting twice: "a\r\n\rb" becomes "a\n\nb".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// end stays npos when the input runs out before the tag closes; inline_scripts then stops
// scanning.
struct OpenTag {
  std::size_t end = std::string_view::npos;  // index just past '>'
  bool has_src = false;
};

// Reads the attributes of a start tag from just after its name.
OpenTag read_start_tag(std::string_view html, std::size_t at) {
  OpenTag tag;
  std::size_t i = at;
  while (i < html.size()) {
    while (i < html.size() && (is_html_space(html[i]) || html[i] == '/')) ++i;
    if (i >= html.size()) break;
    if (html[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    std::size_t name_start = i;
    while (i < html.size() && !is_html_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
    std::string name(html.substr(name_start, i - name_start));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // The whole name must match, so data-src does not count, while a bare src without a value
    // does.
    if (name == "src") tag.has_src = true;
    while (i < html.size() && is_html_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_html_space(html[i])) ++i;
      // A quoted value is jumped over in one step, so the '>' in data-x="a>b" does not end the
      // tag.
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        char quote = html[i];
        auto close = html.find(quote, i + 1);
        if (close == std::string_view::npos) return tag;
        i = close + 1;
      } else {
        while (i < html.size() && !is_html_space(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  return tag;
}

}  // namespace

Bytes compress_asset(std::span<const std::uint8_t> file) {
  std::unique_ptr<BrotliEncoderState, EncoderDeleter> encoder(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!encoder) throw std::bad_alloc();
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY);
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, stream_window_bits);
  // The hint is a 32-bit parameter, so the size is capped at 1 GiB before the cast.
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_SIZE_HINT, static_cast<std::uint32_t>(std::min<std::size_t>(file.size(), 1u << 30)));

  Bytes out;
  std::size_t available_in = file.size();
  const std::uint8_t* next_in = file.data();
  std::uint8_t buffer[1 << 16];
  // All input is offered with FINISH from the first call; further rounds only drain output, up to
  // 64 KiB at a time. The encoder advances next_out, so buffer to next_out is exactly what this
  // round produced.
  while (true) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out,
                                     &next_out, nullptr))
      throw std::runtime_error("brotli encoder failed");
    out.insert(out.end(), buffer, next_out);
    if (BrotliEncoderIsFinished(encoder.get())) break;
  }
  return out;
}

// A first byte of 0x0B has its low bit set and 5 in the next three bits, giving 17 + 5 = 22. With
// 0x21 those three bits are zero and the following three hold 2, giving 8 + 2 = 10.
std::optional<int> declared_window_bits(std::span<const std::uint8_t> stream) {
  // WBITS is the first field of the stream: 1 bit, then 3, then 3 more (RFC 7932, 9.1).
  if (stream.empty()) return std::nullopt;
  unsigned bits = stream[0] | (stream.size() > 1 ? static_cast<unsigned>(stream[1]) << 8 : 0u);
  if ((bits & 1u) == 0) return 16;
  unsigned n = (bits >> 1) & 7u;
  if (n != 0) return 17 + static_cast<int>(n);
  unsigned m = (bits >> 4) & 7u;
  if (m == 1) return std::nullopt;  // large-window extension, not plain RFC 7932
  if (m == 0) return 17;
  return 8 + static_cast<int>(m);
}

// Success does not prove the size: a shorter stream, or one exactly a byte longer, comes back at
// its own length, so the caller must compare it with expected_size. Anything longer still does not
// fit and yields nullopt.
std::optional<Bytes> decode_whole_stream(std::span<const std::uint8_t> stream, std::size_t expected_size) {
  // One byte more than expected, so that a stream holding more than the file is caught.
  Bytes out(expected_size + 1);
  std::size_t decoded = out.size();
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &decoded, out.data()) != BROTLI_DECODER_RESULT_SUCCESS)
    return std::nullopt;
  out.resize(decoded);
  return out;
}

std::string sha256_source(std::string_view text) {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure.
  static const int initialised = sodium_init();
  if (initialised < 0) throw std::runtime_error("libsodium could not be initialised");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The length macro counts the terminating NUL, which the std::string conversion below relies on.
  char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(encoded) + "'";
}

std::string script_file_hash(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped. A lone CR stays and changes the hash, unlike in
    // normalise_html_newlines: "a\r\nb\rc" is hashed as "a\nb\rc".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  return sha256_source(lf);
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t i = 0;
  while (i < html.size()) {
    auto open = html.find('<', i);
    if (open == std::string_view::npos) break;
    if (html.substr(open).starts_with("<!--")) {
      auto close = html.find("-->", open + 4);
      if (close == std::string_view::npos) break;
      i = close + 3;
      continue;
    }
    // Script and style bodies are raw text: nothing inside them starts an element.
    bool script = starts_with_ignoring_case(html, open, "<script");
    bool style = !script && starts_with_ignoring_case(html, open, "<style");
    std::size_t name_end = open + (script ? 7 : 6);
    // The character after the name must end it, so <scripts> is not taken for a script. The length
    // 6 used when neither name matched is never read, because the first test already decides.
    if ((!script && !style) || name_end >= html.size() ||
        !(is_html_space(html[name_end]) || html[name_end] == '>' || html[name_end] == '/')) {
      i = open + 1;
      continue;
    }
    auto tag = read_start_tag(html, name_end);
    if (tag.end == std::string_view::npos) break;
    auto close = find_ignoring_case(html, tag.end, script ? "</script" : "</style");
    // A body with no end tag runs to the end of the page.
    if (close == std::string_view::npos) close = html.size();
    if (script && !tag.has_src) scripts.push_back(normalise_html_newlines(html.substr(tag.end, close - tag.end)));
    // Resumes at the end tag itself, which matches neither name and is stepped over like other
    // markup.
    i = close;
  }
  return scripts;
}

}  // namespace pelora::assets
