#include <cstring>

#include "platform/single_instance.hpp"

namespace platform::launch_message {

namespace {
constexpr char magic[4] = {'P', 'S', 'I', '1'};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool u32(std::uint32_t& value) {
    if (bytes_.size() - at_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t(bytes_[at_ + i]) << (8 * i);
    at_ += 4;
    return true;
  }
  bool text(std::string& value) {
    std::uint32_t length = 0;
    // The length is checked against what is left before anything is allocated for it.
    if (!u32(length) || bytes_.size() - at_ < length) return false;
    value.assign(reinterpret_cast<const char*>(bytes_.data() + at_), length);
    at_ += length;
    return true;
  }
  bool magic_matches() {
    if (bytes_.size() < sizeof magic || std::memcmp(bytes_.data(), magic, sizeof magic) != 0) return false;
    at_ = sizeof magic;
    return true;
  }
  std::size_t left() const { return bytes_.size() - at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};
}  // namespace

Result<std::vector<std::uint8_t>> encode(const Launch& launch) {
  std::size_t size = sizeof magic + 4 + 4 + launch.cwd.size();
  for (const auto& arg : launch.args) size += 4 + arg.size();
  if (size > max_bytes || launch.args.size() > max_args)
    return Error{"the launch's arguments are too long to hand over"};
  std::vector<std::uint8_t> out(magic, magic + sizeof magic);
  out.reserve(size);
  put_u32(out, static_cast<std::uint32_t>(launch.args.size()));
  for (const auto& arg : launch.args) {
    put_u32(out, static_cast<std::uint32_t>(arg.size()));
    out.insert(out.end(), arg.begin(), arg.end());
  }
  put_u32(out, static_cast<std::uint32_t>(launch.cwd.size()));
  out.insert(out.end(), launch.cwd.begin(), launch.cwd.end());
  return out;
}

Result<Launch> decode(std::span<const std::uint8_t> bytes) {
  const Error bad{"not a launch message"};
  if (bytes.size() > max_bytes) return Error{"the launch message is too long"};
  Reader reader(bytes);
  std::uint32_t count = 0;
  if (!reader.magic_matches() || !reader.u32(count) || count > max_args) return bad;
  // Every argument takes at least its length field: a count that cannot fit is refused up front.
  if (std::size_t(count) * 4 + 4 > reader.left()) return bad;
  Launch launch;
  launch.args.resize(count);
  for (auto& arg : launch.args)
    if (!reader.text(arg)) return bad;
  if (!reader.text(launch.cwd) || reader.left() != 0) return bad;
  return launch;
}

}  // namespace platform::launch_message
