#pragma once
// The operating system's build number, which gates what capture offers. On Windows it is the
// system's own build; elsewhere it is a stand-in that says what the real capture and sound
// backends can do here, on the same scale (see `os_build`).
#include <cstdint>
#include <optional>

namespace platform {

// Builds on the Windows scale that the capture code compares with.
namespace os_build {
inline constexpr std::uint32_t before_native_capture = 17763;  // neither screens nor sound
inline constexpr std::uint32_t native_capture = 18362;         // screens and windows
inline constexpr std::uint32_t system_sound_capture = 20348;   // screens, windows and sound
}  // namespace os_build

class OsVersion {
 public:
  virtual ~OsVersion() = default;
  // The build number, or none when the query failed. Called on the main thread at every
  // capabilities query, listing and capture start: it never blocks.
  virtual std::optional<std::uint32_t> build_number() = 0;
};

}  // namespace platform
