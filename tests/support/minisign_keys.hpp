#pragma once
// Test keys and signatures made by Debian's `minisign` at test time, in the forms the updater is
// given: base64 (one line) of the public-key file and of the signature file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace pelora::testing {

inline std::string base64_encode(std::string_view data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (i + 1 == data.size()) {
    unsigned n = static_cast<unsigned char>(data[i]) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    unsigned n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// What coreutils' `base64` writes for `data`: lines of 76 characters, each ending in a line break.
inline std::string base64_tool(std::string_view data) {
  char name[] = "/tmp/pelora-base64-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp");
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    ::close(fd);
    throw std::runtime_error("write");
  }
  ::close(fd);
  std::FILE* pipe = ::popen(("base64 " + std::string(name)).c_str(), "r");
  std::string out;
  char buffer[4096];
  std::size_t n;
  while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = pipe ? ::pclose(pipe) : -1;
  std::remove(name);
  if (status != 0) throw std::runtime_error("base64 failed");
  return out;
}

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class MinisignKey {
 public:
  // A new passwordless key pair in `folder` (created when missing).
  explicit MinisignKey(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    run("minisign -G -W -f -p " + quoted(public_path()) + " -s " + quoted(secret_path()));
    public_file_ = read_text_file(public_path());
  }

  // The public-key file's text and its one-line base64, the updater's form.
  const std::string& public_file() const { return public_file_; }
  std::string public_key() const { return base64_encode(public_file_); }

  // The signature file's text for `data`: prehashed ("ED") by default, the legacy form ("Ed")
  // when asked.
  std::string signature_file(const std::string& data, bool legacy = false,
                             const std::string& trusted_comment = "timestamp:1700000000\tfile:update.bin") const {
    auto file = folder_ / ("data-" + std::to_string(counter_++));
    {
      std::ofstream out(file, std::ios::binary);
      out << data;
    }
    auto signature = file;
    signature += ".minisig";
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(secret_path()) + " -m " + quoted(file) +
        " -x " + quoted(signature) + " -t " + quoted(trusted_comment));
    return read_text_file(signature);
  }
  std::string signature(const std::string& data, bool legacy = false) const {
    return base64_encode(signature_file(data, legacy));
  }

 private:
  static std::string quoted(const std::filesystem::path& path) { return quoted(path.string()); }
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  static void run(const std::string& command) {
    if (std::system((command + " </dev/null >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("failed: " + command);
  }
  std::filesystem::path public_path() const { return folder_ / "key.pub"; }
  std::filesystem::path secret_path() const { return folder_ / "key.sec"; }

  std::filesystem::path folder_;
  std::string public_file_;
  mutable int counter_ = 0;
};

}  // namespace pelora::testing
