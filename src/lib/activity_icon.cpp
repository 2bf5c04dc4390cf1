#include "lib/activity_icon.hpp"

#include <png.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pelora {

namespace {

using platform::Error;
using platform::IconPixels;

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double pi_x = std::numbers::pi * x;
  return 3.0 * std::sin(pi_x) * std::sin(pi_x / 3.0) / (pi_x * pi_x);
}

// One output sample's source range and normalised weights.
struct Taps {
  std::size_t first = 0;
  std::vector<float> weights;
};

// For each output position along an axis of `from` samples scaled to `to`: the filter's taps.
// Shrinking widens the filter so that every source sample counts.
std::vector<Taps> lanczos_taps(std::uint32_t from, std::uint32_t to) {
  const double ratio = static_cast<double>(from) / static_cast<double>(to);
  const double scale = std::max(ratio, 1.0);
  const double support = 3.0 * scale;
  std::vector<Taps> taps(to);
  for (std::uint32_t out = 0; out < to; ++out) {
    const double center = (out + 0.5) * ratio;
    auto first = static_cast<std::int64_t>(std::floor(center - support));
    auto last = static_cast<std::int64_t>(std::ceil(center + support));
    first = std::clamp<std::int64_t>(first, 0, from - 1);
    last = std::clamp<std::int64_t>(last, first + 1, from);
    double sum = 0;
    std::vector<double> weights;
    for (auto i = first; i < last; ++i) {
      double w = lanczos3((static_cast<double>(i) + 0.5 - center) / scale);
      weights.push_back(w);
      sum += w;
    }
    taps[out].first = static_cast<std::size_t>(first);
    for (double w : weights) taps[out].weights.push_back(static_cast<float>(sum != 0 ? w / sum : 0));
  }
  return taps;
}

std::uint8_t to_byte(float value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

// Separable: rows first into floats, then columns. Each of the four components on its own.
std::vector<std::uint8_t> resize_lanczos3(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                                          std::uint32_t new_width, std::uint32_t new_height) {
  const auto across = lanczos_taps(width, new_width);
  const auto down = lanczos_taps(height, new_height);
  std::vector<float> rows(static_cast<std::size_t>(new_width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* source = rgba + static_cast<std::size_t>(y) * width * 4;
    float* target = rows.data() + static_cast<std::size_t>(y) * new_width * 4;
    for (std::uint32_t x = 0; x < new_width; ++x) {
      float sum[4] = {0, 0, 0, 0};
      const Taps& taps = across[x];
      for (std::size_t k = 0; k < taps.weights.size(); ++k) {
        const std::uint8_t* pixel = source + (taps.first + k) * 4;
        for (int c = 0; c < 4; ++c) sum[c] += taps.weights[k] * pixel[c];
      }
      std::copy(sum, sum + 4, target + static_cast<std::size_t>(x) * 4);
    }
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(new_width) * new_height * 4);
  for (std::uint32_t y = 0; y < new_height; ++y) {
    const Taps& taps = down[y];
    for (std::uint32_t x = 0; x < new_width; ++x) {
      float sum[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < taps.weights.size(); ++k) {
        const float* pixel = rows.data() + ((taps.first + k) * new_width + x) * 4;
        for (int c = 0; c < 4; ++c) sum[c] += taps.weights[k] * pixel[c];
      }
      std::uint8_t* target = out.data() + (static_cast<std::size_t>(y) * new_width + x) * 4;
      for (int c = 0; c < 4; ++c) target[c] = to_byte(sum[c]);
    }
  }
  return out;
}

std::uint32_t scaled_side(std::uint32_t side, double ratio) {
  return static_cast<std::uint32_t>(std::max<long long>(1, std::llround(static_cast<double>(side) * ratio)));
}

struct PngWrite {
  std::vector<std::uint8_t> bytes;
  std::string error;
};

platform::Result<std::vector<std::uint8_t>> encode_png(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  PngWrite state;
  png_structp png = png_create_write_struct(
      PNG_LIBPNG_VER_STRING, &state,
      [](png_structp p, png_const_charp message) {
        static_cast<PngWrite*>(png_get_error_ptr(p))->error = message;
        png_longjmp(p, 1);
      },
      [](png_structp, png_const_charp) {});
  if (!png) return Error{"PNG encoder cannot start"};
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Error{"PNG encoder cannot start"};
  }
  std::vector<png_const_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = rgba + static_cast<std::size_t>(y) * width * 4;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Error{state.error.empty() ? "PNG encoding failed" : state.error};
  }
  png_set_write_fn(
      png, &state,
      [](png_structp p, png_bytep data, png_size_t length) {
        auto* out = static_cast<PngWrite*>(png_get_io_ptr(p));
        out->bytes.insert(out->bytes.end(), data, data + length);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::move(state.bytes);
}

std::string hex_sha256(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

const char* failure_text(platform::IconFailure failure) {
  switch (failure) {
    case platform::IconFailure::unreadable: return activity_icon_errors::cannot_be_read;
    case platform::IconFailure::no_pixels: return activity_icon_errors::pixels_unavailable;
    case platform::IconFailure::unavailable: break;
  }
  return activity_icon_errors::file_icon_unavailable;
}

}  // namespace

host::OrderedJson to_json(const ActivityProcessIcon& icon) {
  host::OrderedJson record;
  record["pngBase64"] = icon.png_base64;
  record["contentHash"] = icon.content_hash;
  record["width"] = icon.width;
  record["height"] = icon.height;
  return record;
}

platform::Result<ActivityProcessIcon> icon_to_png(const IconPixels& icon) {
  const std::uint32_t width = std::max<std::uint32_t>(icon.width, 1);
  const std::uint32_t height = std::max<std::uint32_t>(icon.height, 1);
  if (icon.rgba.size() / 4 / width < height) return Error{activity_icon_errors::invalid_pixels};

  std::uint32_t new_width = width;
  std::uint32_t new_height = height;
  std::vector<std::uint8_t> scaled;
  const std::uint8_t* pixels = icon.rgba.data();
  if (width != ACTIVITY_ICON_MAX_SIDE || height != ACTIVITY_ICON_MAX_SIDE) {
    const double ratio = std::min(static_cast<double>(ACTIVITY_ICON_MAX_SIDE) / width,
                                  static_cast<double>(ACTIVITY_ICON_MAX_SIDE) / height);
    new_width = scaled_side(width, ratio);
    new_height = scaled_side(height, ratio);
    scaled = resize_lanczos3(icon.rgba.data(), width, height, new_width, new_height);
    pixels = scaled.data();
  }

  auto png = encode_png(pixels, new_width, new_height);
  if (!png) return png.error();
  if (png->size() > ACTIVITY_ICON_MAX_PNG_BYTES) return Error{activity_icon_errors::too_large};
  ActivityProcessIcon answer;
  answer.png_base64 = base64(*png);
  answer.content_hash = hex_sha256(*png);
  answer.width = new_width;
  answer.height = new_height;
  answer.png = std::move(*png);
  return answer;
}

VisibleWindowsOf visible_windows_of(std::shared_ptr<platform::TopLevelWindows> windows) {
  if (!windows) return {};
  return [windows](std::uint32_t pid) {
    std::vector<std::uintptr_t> visible;
    for (auto window : windows->windows_of_process(pid)) {
      auto facts = windows->describe(window);
      if (facts && facts->visible) visible.push_back(window);
    }
    return visible;
  };
}

std::optional<ActivityProcessIcon> window_icon_png(platform::Icons* icons, const VisibleWindowsOf& visible_windows,
                                                   std::uint32_t pid) {
  if (!icons || !visible_windows) return std::nullopt;
  for (auto window : visible_windows(pid)) {
    auto icon = icons->window_icon(window);
    if (!icon) continue;
    // One that cannot be converted is no error: the file icon is the fallback.
    if (auto converted = icon_to_png(*icon)) return std::move(*converted);
    break;
  }
  return std::nullopt;
}

platform::Result<ActivityProcessIcon> file_icon_png(platform::Icons* icons,
                                                    const std::optional<std::filesystem::path>& image_path) {
  if (!image_path) return Error{activity_icon_errors::path_unavailable};
  if (!icons) return Error{activity_icon_errors::file_icon_unavailable};
  auto file_icon = icons->file_icon(*image_path);
  if (auto* failure = std::get_if<platform::IconFailure>(&file_icon)) return Error{failure_text(*failure)};
  return icon_to_png(std::get<IconPixels>(file_icon));
}

platform::Result<std::uint64_t> checked_process_start(platform::Processes& processes, std::uint32_t pid,
                                                      std::uint64_t started_at_unix_seconds) {
  auto started = platform::process_start_unix_seconds(processes, pid);
  if (!started) return Error{activity_icon_errors::process_unavailable};
  if (*started != started_at_unix_seconds) return Error{activity_icon_errors::identity_changed};
  return *started;
}

platform::Result<ActivityProcessIcon> extract_process_icon(platform::Processes& processes, platform::Icons* icons,
                                                            const VisibleWindowsOf& visible_windows, std::uint32_t pid,
                                                            std::uint64_t started_at_unix_seconds) {
  auto started = checked_process_start(processes, pid, started_at_unix_seconds);
  if (!started) return started.error();
  if (auto window_icon = window_icon_png(icons, visible_windows, pid)) return std::move(*window_icon);
  return file_icon_png(icons, processes.process_image_path(pid));
}

}  // namespace pelora
