#pragma once
// A loopback recording on the sound server: either the playback streams (sink inputs) of a
// process tree, or of everything outside it, each recorded from its sink's monitor on its own
// and mixed here; or everything one sink plays, from its monitor.
//
// The mixer runs on its own 20 ms clock, not on the arrival of data: a paused stream sends
// nothing at all on pipewire-pulse, and with several monitors the server delivers in bursts. Each
// recorded stream waits in a buffer of its own that holds up to 200 ms of lag; what is missing
// when a packet is due is silence. Streams that start, end or move during the recording are
// followed (a monitor dies with its stream, or when the stream moves to another sink). The user's
// streams are only ever recorded, never moved or changed.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pulse_connection.hpp"

namespace platform::linux_forms::pulse {

struct LoopbackTarget {
  enum class Kind { ProcessTree, Sink };
  Kind kind = Kind::ProcessTree;
  pid_t pid = 0;                                           // ProcessTree
  LoopbackMode mode = LoopbackMode::IncludeTargetProcessTree;  // ProcessTree
  std::string sink_name;                                   // Sink, when not following the default
  bool follow_default = false;                             // Sink: the default sink, whichever it is
};

class LoopbackEngine final : public LoopbackStream {
 public:
  // Records in 32-bit float at `rate` with `channels` (in `channel_map` when given).
  LoopbackEngine(std::unique_ptr<Connection> connection, LoopbackTarget target, std::uint32_t rate,
                 std::uint16_t channels, std::optional<pa_channel_map> channel_map);
  ~LoopbackEngine() override;

  SoundResult<std::optional<SoundFormat>> mix_format() override;
  SoundResult<void> initialize(const SoundFormat& format, std::function<void()> packets_ready) override;
  SoundResult<std::uint32_t> buffer_frames() override;
  SoundResult<void> start() override;
  SoundResult<void> stop() override;
  SoundResult<std::uint32_t> next_packet_frames() override;
  SoundResult<SoundPacket> read_packet() override;
  SoundResult<void> release_packet(std::uint32_t frames) override;

 private:
  struct Tap;
  struct ClientInfo {
    std::optional<pid_t> kernel_pid;
    std::optional<pid_t> claimed_pid;
    bool through_pipewire_pulse = false;
  };
  struct InputInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t client = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;
    std::optional<pid_t> claimed_pid;
  };

  // Event-thread side, with the loop's lock held.
  void request_refresh();
  void begin_refresh();
  void query_finished();
  void reconcile();
  void reconcile_process_tree();
  void reconcile_sink();
  std::optional<pid_t> stream_pid(const InputInfo& input) const;
  void attach(std::uint32_t sink_input, const SinkDescription& sink);
  void detach(Tap& tap);
  void sweep_dead_taps();
  void tick();
  void emit_packet();

  static void on_subscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self);
  static void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);

  std::unique_ptr<Connection> connection_;
  const LoopbackTarget target_;
  const std::uint32_t rate_;
  const std::uint16_t channels_;
  const std::optional<pa_channel_map> channel_map_;
  const std::uint32_t period_frames_;
  std::function<void()> packets_ready_;
  bool initialized_ = false;

  // Under the loop's lock.
  bool started_ = false;
  pa_time_event* timer_ = nullptr;
  std::uint64_t next_tick_us_ = 0;
  std::vector<std::unique_ptr<Tap>> taps_;
  std::map<std::uint32_t, int> failed_attachments_;
  bool refreshing_ = false;
  bool refresh_again_ = false;
  int pending_queries_ = 0;
  std::map<std::uint32_t, ClientInfo> clients_;
  std::vector<InputInfo> inputs_;
  std::vector<SinkDescription> sinks_;
  std::string default_sink_;
  std::vector<float> mix_;

  // Packets from the mixer (event thread) to the reader (the capture thread).
  std::mutex queue_mutex_;
  std::vector<std::vector<float>> slots_;
  std::vector<bool> slot_silent_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace platform::linux_forms::pulse
