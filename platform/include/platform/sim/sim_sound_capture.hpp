#pragma once
// The simulated sound system: activations, devices and streams that a test scripts and drives.
// Packets arrive when the test delivers them (in bursts or with gaps, as it likes); every call
// can be made to fail with any SoundFailure; activations can complete inline, on another thread,
// when the test releases them (also long after the program gave up), or never.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sound_capture.hpp"

namespace platform::sim {

// How one simulated stream answers. A failure set here is the answer of every call of its kind.
struct SimStreamScript {
  std::optional<SoundFormat> mix_format = SoundFormat::float32(48000, 2);
  std::optional<SoundFailure> mix_format_failure;
  std::optional<SoundFailure> initialize_failure;
  std::uint32_t buffer_frames = 480;
  std::optional<SoundFailure> buffer_frames_failure;
  std::optional<SoundFailure> start_failure;
  std::optional<SoundFailure> stop_failure;
  std::optional<SoundFailure> release_failure;  // the packet is consumed all the same
  // A misbehaving layer whose next_packet_frames never reports 0: every call offers this many frames.
  std::optional<std::uint32_t> endless_packet_frames;
  // Run inside initialize and read_packet, so that a test can block the caller there or throw.
  std::function<void()> on_initialize;
  std::function<void()> on_read_packet;
};

// One simulated stream as the test sees it; it outlives the program's handle to it.
class SimStream {
 public:
  explicit SimStream(SimStreamScript script) : script_(std::move(script)) {}

  // One packet of samples.size() / channels frames (channels of the initialised format).
  void deliver(std::vector<float> interleaved);
  void deliver_silent(std::uint32_t frames);
  // A packet that claims frames but carries no data.
  void deliver_without_data(std::uint32_t frames);
  // From now on next_packet_frames and read_packet fail with `failure`.
  void fail_packet_calls(SoundFailure failure);
  void lose_device();

  std::optional<SoundFormat> initialized_format() const;
  bool started() const;
  bool stopped() const;
  bool handed_out() const;  // the program was given a handle to it
  bool released() const;    // and destroyed that handle
  std::size_t stop_calls() const;
  std::size_t packets_waiting() const;
  std::size_t packets_read() const;
  std::size_t next_packet_calls() const;

  // The LoopbackStream side, called through the program's handle.
  SoundResult<std::optional<SoundFormat>> mix_format();
  SoundResult<void> initialize(const SoundFormat& format, std::function<void()> packets_ready);
  SoundResult<std::uint32_t> buffer_frames();
  SoundResult<void> start();
  SoundResult<void> stop();
  SoundResult<std::uint32_t> next_packet_frames();
  SoundResult<SoundPacket> read_packet();
  SoundResult<void> release_packet(std::uint32_t frames);
  void mark_handed_out();
  void mark_released();

 private:
  struct Packet {
    std::vector<float> samples;
    std::uint32_t frames = 0;
    bool silent = false;
    bool has_data = true;
  };
  void push(Packet packet);
  // Runs `read` under the stream's lock: the test's looks and the program's calls come from
  // different threads.
  template <typename F>
  auto locked(F read) const {
    std::lock_guard lock(mutex_);
    return read();
  }

  SimStreamScript script_;
  mutable std::mutex mutex_;
  std::function<void()> packets_ready_;
  std::optional<SoundFormat> format_;
  std::deque<Packet> packets_;
  std::vector<float> endless_samples_;
  std::optional<SoundFailure> packet_failure_;
  bool started_ = false;
  bool stopped_ = false;
  bool handed_out_ = false;
  bool released_ = false;
  std::size_t stop_calls_ = 0;
  std::size_t packets_read_ = 0;
  std::size_t next_packet_calls_ = 0;
};

struct SimActivationScript {
  enum class Completion {
    Inline,  // inside activate_process_loopback, before it returns
    Thread,  // from another thread, right away
    Held,    // when the test calls complete_held_activations()
    Never,
  };
  Completion completion = Completion::Inline;
  std::optional<SoundFailure> call_failure;    // activate_process_loopback itself fails
  bool no_operation = false;                   // it succeeds without an activation
  std::optional<SoundFailure> result_failure;  // reading the result fails
  std::optional<SoundFailure> activation_failure;
  bool no_stream = false;  // the activation succeeds without a stream
  SimStreamScript stream;
};

struct SimActivationRecord {
  std::uint32_t pid = 0;
  LoopbackMode mode = LoopbackMode::IncludeTargetProcessTree;
  std::shared_ptr<SimStream> stream;  // null when the call failed before a stream was made
};

struct SimRenderDeviceScript {
  std::optional<std::string> friendly_name;
  std::optional<SoundFailure> open_failure;
  bool opens_nothing = false;  // open_loopback succeeds without a stream
  SimStreamScript stream;
};

struct SimDevicesScript {
  std::optional<SoundFailure> open_failure;  // connecting to the device list fails
  bool opens_nothing = false;
  std::optional<SoundFailure> default_failure;
  std::optional<std::size_t> default_output = 0;  // index into outputs; none: no default device
  std::optional<SoundFailure> list_failure;
  std::vector<SimRenderDeviceScript> outputs{SimRenderDeviceScript{"Simulated Output", {}, false, {}}};
};

class SimSoundCapture final : public SoundCapture {
 public:
  SimSoundCapture() = default;
  ~SimSoundCapture() override;

  // Scripts for the next activations, in order; without one an activation succeeds inline.
  void script_activation(SimActivationScript script);
  void set_devices(SimDevicesScript script);
  void set_own_process_id(std::uint32_t pid) { own_pid_ = pid; }
  // Completes every activation held so far; returns how many.
  std::size_t complete_held_activations();
  // Waits (real time, bounded) until `count` activations have been asked for.
  bool wait_for_activations(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  std::vector<SimActivationRecord> activations() const;
  // Streams opened through device loopback, in order.
  std::vector<std::shared_ptr<SimStream>> device_streams() const;
  std::size_t device_lists_opened() const;
  std::size_t threads_entered() const { return threads_entered_.load(); }
  std::size_t threads_left() const { return threads_left_.load(); }

  std::unique_ptr<SoundThreadScope> enter_thread() override;
  std::uint32_t own_process_id() const override { return own_pid_; }
  SoundResult<std::unique_ptr<PendingActivation>> activate_process_loopback(
      std::uint32_t pid, LoopbackMode mode, std::shared_ptr<ActivationCompletion> completion) override;
  SoundResult<std::unique_ptr<RenderDevices>> open_render_devices() override;

  void record_device_stream(std::shared_ptr<SimStream> stream);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<SimActivationScript> scripts_;
  std::vector<SimActivationRecord> activations_;
  std::vector<std::shared_ptr<ActivationCompletion>> held_;
  std::vector<std::thread> completers_;
  SimDevicesScript devices_;
  std::vector<std::shared_ptr<SimStream>> device_streams_;
  std::size_t device_lists_opened_ = 0;
  std::uint32_t own_pid_ = 4242;
  std::atomic<std::size_t> threads_entered_{0};
  std::atomic<std::size_t> threads_left_{0};
};

}  // namespace platform::sim
