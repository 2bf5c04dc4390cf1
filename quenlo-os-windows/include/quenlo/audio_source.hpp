#pragma once
// Loopback sources: a stream of what the computer plays that can be started into an audio ring and
// stopped. A running source owns one capture thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/clock.hpp"
#include "platform/sound_capture.hpp"
#include "quenlo/audio_capture_error.hpp"
#include "quenlo/audio_ring.hpp"

namespace quenlo {

namespace detail {
class ReadinessSender;
}

// What a source needs of the world: the sound layer and the clock its waits are measured on.
// Capture threads keep both alive for as long as they run.
struct LoopbackEnvironment {
  std::shared_ptr<platform::SoundCapture> sound;
  std::shared_ptr<host::Clock> clock;
};

struct AudioFormat {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  bool operator==(const AudioFormat&) const = default;
};

// Where a started source writes, and in which format the ring's reader expects the samples.
struct AudioSink {
  AudioRingProducer producer;
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  // Told once, on the capture thread, why the capture ended on its own (the stream did not start,
  // or reading it failed: the sound server went away, the device was removed); never after a
  // stop. Without it the capture thread logs the reason itself.
  std::function<void(const std::string& why)> ended;
};

// Destroying a source stops it first (the capture thread is joined).
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual AudioFormat format() const = 0;
  // Blocks until the new capture thread has reported readiness (at most READINESS_TIMEOUT_MS).
  // On a running source: success at once, and the sink is let go unused.
  virtual AudioResult<void> start(AudioSink sink) = 0;
  // Blocks until the capture thread has ended; nothing to do on a source that is not running.
  virtual void stop() = 0;
};

// The texts that tell the kinds of capture thread apart.
struct LoopbackThreadTexts {
  const char* name;
  const char* spawn;
  const char* no_readiness;
  const char* readiness_timeout;
  const char* failure;  // before the text of a failure the set-up did not expect
};

// The start/stop machinery both kinds share; the kinds differ in their thread's name, body and texts.
class LoopbackSource : public AudioSource {
 public:
  ~LoopbackSource() override;
  AudioResult<void> start(AudioSink sink) final;
  void stop() final;

 protected:
  LoopbackSource(LoopbackEnvironment environment, LoopbackThreadTexts texts);
  // Starts the kind's thread body with everything moved in; throws std::system_error when the
  // system cannot create the thread.
  virtual std::thread spawn_capture_thread(AudioSink sink, std::shared_ptr<std::atomic<bool>> stop_flag,
                                           detail::ReadinessSender ready) = 0;

  LoopbackEnvironment environment_;

 private:
  LoopbackThreadTexts texts_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::optional<std::thread> thread_;
};

// All the sound the system plays except this program's own process tree (exclude_self), or one
// output device: the one named `device_name` (the friendly name, byte for byte), else the default.
class SystemLoopbackSource final : public LoopbackSource {
 public:
  SystemLoopbackSource(LoopbackEnvironment environment, bool exclude_self, std::optional<std::string> device_name);
  AudioFormat format() const override { return format_; }

 private:
  std::thread spawn_capture_thread(AudioSink sink, std::shared_ptr<std::atomic<bool>> stop_flag,
                                   detail::ReadinessSender ready) override;
  bool exclude_self_;
  std::optional<std::string> device_name_;
  AudioFormat format_;
};

// The sound of one process and its child processes (include mode), or of everything else.
class ProcessLoopbackSource final : public LoopbackSource {
 public:
  ProcessLoopbackSource(LoopbackEnvironment environment, std::uint32_t pid, std::uint8_t mode);
  AudioFormat format() const override { return AudioFormat{48000, 2}; }

 private:
  std::thread spawn_capture_thread(AudioSink sink, std::shared_ptr<std::atomic<bool>> stop_flag,
                                   detail::ReadinessSender ready) override;
  std::uint32_t pid_;
  std::uint8_t mode_;
};

// Never fail. A system source without exclude_self asks the device for its mix format here.
std::unique_ptr<AudioSource> system_capture_source(LoopbackEnvironment environment, bool exclude_self,
                                                   std::optional<std::string> device_name);
std::unique_ptr<AudioSource> process_capture_source(LoopbackEnvironment environment, std::uint32_t pid,
                                                    std::uint8_t mode);

}  // namespace quenlo
