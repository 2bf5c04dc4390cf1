#pragma once
// Which sound a capture takes: everything the system plays but this program's own, or the sound
// of one process tree. A small value, passed by copy.
#include <cstdint>

namespace pelora::desktop_audio {

struct AudioTarget {
  enum class Kind { System, Process };
  Kind kind = Kind::System;
  std::uint32_t pid = 0;  // with Process

  static AudioTarget system() { return AudioTarget{Kind::System, 0}; }
  static AudioTarget process(std::uint32_t pid) { return AudioTarget{Kind::Process, pid}; }
};

}  // namespace pelora::desktop_audio
