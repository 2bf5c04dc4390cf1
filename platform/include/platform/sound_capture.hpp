#pragma once
// Loopback recording of what the computer plays: either the sound of a process tree (include or
// exclude mode), or everything one output device plays. Every stream delivers interleaved 32-bit
// float frames in packets.
//
// The sound layer's contract, whatever form serves it (simulated, PulseAudio, Windows):
// - No call blocks for long: activation completes asynchronously, packet calls never wait for
//   sound. The caller puts its own time limits around every wait.
// - A failure is a value (`SoundFailure`) with a kind the program can act on, the layer's own code
//   and its English text. Nothing throws across this interface on purpose; callers still guard.
// - Callbacks (`ActivationCompletion`, the packets-ready notice) may run on any thread, and may
//   arrive after the caller gave up waiting: what they reach is held by reference counting.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

// A value or what went wrong; the sound layer's calls and the sound code above them use it.
template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Expected(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  T& operator*() & { return value(); }
  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

// What kind of failure a sound call met; the program maps kinds, never codes.
enum class SoundFailureKind {
  AccessDenied,             // the system or the user refused the recording
  DeviceInUse,              // another program holds the device for itself
  ExclusiveModeNotAllowed,  // the device refuses the sharing mode asked for
  NotFound,                 // no such device, stream or process
  DeviceInvalidated,        // the device went away while it was in use
  NotImplemented,           // this system cannot do it at all (no process loopback)
  NoInterface,              // the object cannot provide what was asked of it
  Other,
};

struct SoundFailure {
  SoundFailureKind kind = SoundFailureKind::Other;
  std::uint32_t code = 0;  // the layer's own numbering; shown in error texts, never interpreted
  std::string message;     // UTF-8 English text of the layer; may be empty
};

template <typename T>
using SoundResult = Expected<T, SoundFailure>;

// Process-loopback modes, numbered as the capture layer stores them.
enum class LoopbackMode : std::uint8_t {
  IncludeTargetProcessTree = 0,  // the process and its children
  ExcludeTargetProcessTree = 1,  // everything but the process and its children
};

// A stream format in the numbering of WAV headers, which every sound system can be described in.
struct SoundFormat {
  static constexpr std::uint16_t tag_pcm = 1;
  static constexpr std::uint16_t tag_ieee_float = 3;
  static constexpr std::uint16_t tag_extensible = 0xFFFE;

  std::uint16_t format_tag = tag_ieee_float;
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  std::uint16_t bits_per_sample = 32;
  std::uint16_t extension_size = 0;  // bytes that follow the basic header; 22 in the extensible form
  bool float_sub_format = false;     // the extensible form names IEEE float as its sample type

  static SoundFormat float32(std::uint32_t rate, std::uint16_t channel_count) {
    return SoundFormat{tag_ieee_float, channel_count, rate, 32, 0, false};
  }
};

// One packet of captured sound. `samples` holds frames × channels interleaved floats and stays
// valid until release_packet; it may be null. A silent packet's samples are not to be read.
struct SoundPacket {
  const float* samples = nullptr;
  std::uint32_t frames = 0;
  bool silent = false;
};

// A loopback recording, as an activation or a device gives it: first initialised, then started.
class LoopbackStream {
 public:
  virtual ~LoopbackStream() = default;
  // The format the device mixes in (device loopback); absent when the layer has none to give.
  virtual SoundResult<std::optional<SoundFormat>> mix_format() = 0;
  // Prepares shared-mode loopback recording in `format`. `packets_ready` is called, on any thread,
  // whenever new packets may be read; it may be called after the stream is gone.
  virtual SoundResult<void> initialize(const SoundFormat& format, std::function<void()> packets_ready) = 0;
  // Frames the layer buffers for the stream.
  virtual SoundResult<std::uint32_t> buffer_frames() = 0;
  virtual SoundResult<void> start() = 0;
  virtual SoundResult<void> stop() = 0;
  // Frames in the next packet; 0 when none is ready. Never waits.
  virtual SoundResult<std::uint32_t> next_packet_frames() = 0;
  // The next packet; it stays the layer's until release_packet with its frame count.
  virtual SoundResult<SoundPacket> read_packet() = 0;
  virtual SoundResult<void> release_packet(std::uint32_t frames) = 0;
};

// Told once that an activation has finished and its result can be read. The layer keeps its
// reference for as long as it may still call.
class ActivationCompletion {
 public:
  virtual ~ActivationCompletion() = default;
  virtual void activation_completed() = 0;
};

struct ActivationResult {
  std::optional<SoundFailure> failure;     // the activation itself failed
  std::unique_ptr<LoopbackStream> stream;  // on success; a misbehaving layer may leave it empty
};

// An activation under way. Destroying it before completion abandons it; the completion may still
// be called afterwards.
class PendingActivation {
 public:
  virtual ~PendingActivation() = default;
  // Fails when the result cannot be read (for example before completion).
  virtual SoundResult<ActivationResult> result() = 0;
};

// An output device, for device loopback.
class RenderDevice {
 public:
  virtual ~RenderDevice() = default;
  // Its name as the system shows it to the user (UTF-8), if it has one.
  virtual std::optional<std::string> friendly_name() = 0;
  virtual SoundResult<std::unique_ptr<LoopbackStream>> open_loopback() = 0;
};

// The system's output devices, as seen through one connection to the sound system.
class RenderDevices {
 public:
  virtual ~RenderDevices() = default;
  virtual SoundResult<std::unique_ptr<RenderDevice>> default_output() = 0;
  // The devices that can play now, in the system's order.
  virtual SoundResult<std::vector<std::unique_ptr<RenderDevice>>> active_outputs() = 0;
};

// Kept by a thread for as long as it uses the sound layer (the Windows form initialises COM in it).
class SoundThreadScope {
 public:
  virtual ~SoundThreadScope() = default;
};

class SoundCapture {
 public:
  virtual ~SoundCapture() = default;

  // Enters the calling thread into the layer; nothing when the layer needs no such step.
  virtual std::unique_ptr<SoundThreadScope> enter_thread() = 0;
  // This program's own process id, the root of the tree that exclude mode leaves out for "all but us".
  virtual std::uint32_t own_process_id() const = 0;
  // Starts activating loopback recording of the process tree of `pid`. `completion` is called once
  // when the result can be read, possibly before this call returns.
  virtual SoundResult<std::unique_ptr<PendingActivation>> activate_process_loopback(
      std::uint32_t pid, LoopbackMode mode, std::shared_ptr<ActivationCompletion> completion) = 0;
  virtual SoundResult<std::unique_ptr<RenderDevices>> open_render_devices() = 0;
};

}  // namespace platform
